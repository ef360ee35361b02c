// minisign's formats: signatures made by the real minisign (both forms) verify here, the test
// signer's verify with the real minisign, and malformed files are refused as such.

#include "minisign.h"
#include "test_signer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;

#ifdef ROLVANE_MINISIGN
// Where ROLVANE_MINISIGN names the real program, this fixture gives each test a new folder with a
// new key pair and a small manifest, and the tests pass signatures both ways between that program
// and the code under test. The program is started through the shell and leaves its results as
// files, which the tests read back. The MinisignFormat tests further down need no program: they
// take one good signature or key from the test signer and damage it in one place at a time.
class RealMinisign : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("rolvane-minisign-" + std::to_string(std::random_device()()));
        fs::create_directories(dir_);
        // -W makes a secret key without a password; otherwise minisign would stop to ask for one
        // here and at each signing.
        ASSERT_EQ(run("-G -W -p " + path("key.pub") + " -s " + path("key.sec")), 0);
        write("latest.json", R"({"build": 10, "notes": "caf\u00e9"})"
                             "\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    int run(const std::string &arguments)
    {
        return std::system((std::string(ROLVANE_MINISIGN) + " " + arguments + " >/dev/null 2>&1").c_str());
    }
    // Quoted for the shell command that run() builds, so it suits only arguments; read() and
    // write() take the bare name.
    std::string path(const std::string &name) const { return "'" + (dir_ / name).string() + "'"; }
    std::string read(const std::string &name) const
    {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }
    void write(const std::string &name, const std::string &content) const
    {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    fs::path dir_;
};

TEST_F(RealMinisign, ItsSignaturesVerifyInBothForms)
{
    const auto key = parsePublicKey(read("key.pub"));
    ASSERT_TRUE(key) << key.error();
    // The second pass signs the same file with -l and replaces the .minisig of the first.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
        ASSERT_EQ(run("-S " + std::string(legacy ? "-l " : "") + "-s " + path("key.sec") + " -m " +
                      path("latest.json") + " -t 'release 10'"),
                  0);
        const auto signature = parseSignature(read("latest.json.minisig"));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_EQ(signature->prehashed, !legacy);
        EXPECT_EQ(signature->trustedComment, "release 10");
        const std::string manifest = read("latest.json");
        const auto verified = verify(key.value(), signature.value(), manifest);
        EXPECT_TRUE(verified) << verified.error();
        // One space more must be enough to fail, which shows that the signature is checked against
        // the whole content.
        EXPECT_FALSE(verify(key.value(), signature.value(), manifest + " "));
    }
}

TEST_F(RealMinisign, ItAcceptsTheTestSignersSignatures)
{
    const test::TestSigner signer;
    for (const bool prehashed : {true, false}) {
        write("latest.json.minisig", signer.sign(read("latest.json"), prehashed));
        EXPECT_EQ(run("-V -P " + signer.publicKeyLine() + " -m " + path("latest.json")), 0)
            << (prehashed ? "ED" : "Ed");
    }
}

// The test signer with minisign's own secret key file (as the Windows tests sign for the updater
// built with that key's public half) signs as that key.
TEST_F(RealMinisign, TheTestSignerTakesItsSecretKeyFile)
{
    // This constructor opens the file itself, so it gets the plain path without path()'s shell
    // quotes.
    const test::TestSigner signer((dir_ / "key.sec").string());
    write("latest.json.minisig", signer.sign(read("latest.json")));
    EXPECT_EQ(run("-V -p " + path("key.pub") + " -m " + path("latest.json")), 0);
}
#endif

TEST(MinisignFormat, MalformedSignaturesAreRefusedAsSuch)
{
    const test::TestSigner signer;
    const std::string good = signer.sign("{}");
    std::vector<std::string> lines;
    std::stringstream stream(good);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    // The lines are the untrusted comment, the signature, the trusted comment and the global
    // signature; the cases below pick them by index 0 to 3.
    ASSERT_EQ(lines.size(), 4u);
    auto join = [](const std::vector<std::string> &parts) {
        std::string text;
        for (const auto &part : parts)
            text += part + "\n";
        return text;
    };
    auto with = [&](std::size_t index, const std::string &line) {
        auto copy = lines;
        copy[index] = line;
        return join(copy);
    };
    const std::string signatureLine = lines[1];
    std::string bytes;
    // The decoded bytes allow damage beneath the base64: such a line still decodes, so it has to
    // be refused for its length or its algorithm.
    ASSERT_TRUE(decodeBase64(signatureLine, bytes));

    // Each text differs from the good one in one respect. Dropping the first character and adding
    // "!" keeps the line's length, so the foreign character is at fault; "Xx" takes the place of
    // the two algorithm bytes; 63 bytes are one fewer than an Ed25519 signature has.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"three lines", join({lines[0], lines[1], lines[2]})},
        {"no untrusted comment", with(0, "comment: x")},
        {"no trusted comment", with(2, "comment: x")},
        {"signature not base64", with(1, signatureLine.substr(1) + "!")},
        {"signature one byte short", with(1, test::encodeBase64(bytes.substr(0, bytes.size() - 1)))},
        {"unknown algorithm", with(1, test::encodeBase64("Xx" + bytes.substr(2)))},
        {"global signature short", with(3, test::encodeBase64(std::string(63, 'a')))},
        {"html page", "<html>Not Found</html>"},
    };
    for (const auto &c : cases) {
        const auto parsed = parseSignature(c.text);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), "The update's signature is malformed.") << c.name;
    }
    EXPECT_TRUE(parseSignature(good));
    // Line ends as Windows writes them are read too.
    EXPECT_TRUE(parseSignature(join({lines[0] + "\r", lines[1] + "\r", lines[2] + "\r", lines[3] + "\r"})));
}

TEST(MinisignFormat, Base64IsStrict)
{
    std::string out;
    // "a" is 01100001, which encodes as Y (011000) and Q (010000), with the last four bits unused.
    // R is 010001, so "YR==" would give the same byte with an unused bit set. Refusing it leaves
    // one accepted spelling for each content.
    const struct {
        const char *text;
        bool ok;
        const char *bytes;
    } cases[] = {
        {"", true, ""},      {"YQ==", true, "a"},  {"YWI=", true, "ab"}, {"YWJj", true, "abc"},
        {"YQ=", false, ""},  {"Y===", false, ""},  {"YR==", false, ""}, // unused bits set
        {"YW=j", false, ""}, {"YWJ\n", false, ""}, {"YWJ-", false, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decodeBase64(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(MinisignFormat, PublicKeyFromItsLineOrItsFile)
{
    const test::TestSigner signer;
    for (const std::string &text : {signer.publicKeyLine(), "untrusted comment: minisign public key\n" +
                                                                signer.publicKeyLine() + "\n"}) {
        const auto key = parsePublicKey(text);
        ASSERT_TRUE(key) << text;
        EXPECT_EQ(key->key, signer.publicKey().key);
        EXPECT_EQ(key->keyId, signer.publicKey().keyId);
    }
    EXPECT_FALSE(parsePublicKey(""));
    // Four characters are one whole base64 group, so the rest still decodes but is three bytes
    // short and has lost its algorithm mark.
    EXPECT_FALSE(parsePublicKey(signer.publicKeyLine().substr(4)));
}

} // namespace
} // namespace rolvane::updater
