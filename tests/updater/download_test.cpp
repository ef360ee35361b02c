// The updater's run up to a verified download, over real HTTPS: a release server on loopback
// with the tests' CA (release_server.py, a real child process), libcurl or WinHTTP, the staging
// folder. Under wine the server is started by wine_download_test.sh, which names its folder and
// address in ROLVANE_RELEASE_DIR and ROLVANE_RELEASE_BASE; WinHTTP trusts the CA that the test
// before it put into the prefix's machine root store.

#include "apply.h"
#include "files.h"
#include "sha256.h"
#include "test_signer.h"
#include "update_run.h"
#include "update_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#ifndef _WIN32
#include "release_server_process.h"

#include <sys/wait.h>
#include <unistd.h>
#endif

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;

// A fixed clock keeps the expiry cases independent of the day they run: the default manifest
// expires about 17 days after this moment, the "expired" case two weeks before it.
constexpr std::int64_t now = 1800000000; // 2027-01-15T08:00:00Z

std::string randomBytes(std::size_t size)
{
    // The fixed seed yields the same bytes on each run. As they follow no pattern, a resume at a
    // wrong offset shows up when the archive is compared.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto &byte : bytes)
        byte = char(random());
    return bytes;
}

// Replaces what the file held and creates missing parent folders. Binary mode matters for signed
// text: on Windows, text mode would turn "\n" into "\r\n" and the bytes on disk would no longer be
// those signed.
void writeFile(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path &path)
{
    return readWholeFile(path).value().value_or("<none>");
}

// Stands in for the updater's window: it keeps what it is told for the test to check, and cancels
// a download through the return value of progress().
class SilentReporter final : public Reporter {
public:
    void status(const std::string &) override {}
    bool progress(std::uint64_t received, std::uint64_t total) override
    {
        mostReceived = std::max(mostReceived, received);
        // Returning false cancels. With cancelAt 1, a report of 0 bytes goes on and one of 1 byte
        // stops; while the total is 0 nothing is cancelled.
        return received < cancelAt || total == 0;
    }
    void offered(std::int64_t build, const std::string &notes) override
    {
        offeredBuild = build;
        offeredNotes = notes;
    }
    std::uint64_t mostReceived = 0;
    std::int64_t offeredBuild = 0;
    std::string offeredNotes;
    // The largest 64-bit value, which no download here reaches, so by default nothing is
    // cancelled.
    std::uint64_t cancelAt = ~std::uint64_t(0);
};

// Gives each test an install of build 9 and a release server for `www`. A test calls publish() to
// put a signed build 10 there, then passes config() to checkAndStage() and reads requests() to see
// what the server was asked.
class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        const char *dir = std::getenv("ROLVANE_RELEASE_DIR"), *base = std::getenv("ROLVANE_RELEASE_BASE");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // empty address.
        ASSERT_TRUE(dir && base) << "run by wine_download_test.sh, which starts the release server";
        dir_ = dir;
        base_ = base;
        // One server for the whole run: each test starts from its folder as the server left it.
        for (const char *name : {"install", "staging", "state", "policy.json", "requests.log"})
            fs::remove_all(dir_ / name);
#else
        dir_ = fs::temp_directory_path() / ("rolvane-download-" + std::to_string(std::random_device()()));
#endif
        // Made before the server starts, since the server is handed this folder.
        fs::create_directories(dir_ / "www");
        log_ = dir_ / "requests.log";
        // The installed build is 9, so the published build 10 counts as newer. Both files are read
        // again after a run to show that the install was left alone.
        writeFile(dir_ / "install" / "build.txt", "9\n");
        writeFile(dir_ / "install" / "rolvane", "build 9");
#ifndef _WIN32
        // Yields the server's address, or an empty string on failure. The address must end in a
        // slash, because file names and routes such as "cut/" are appended to it directly.
        base_ = test::startReleaseServer(ROLVANE_RELEASE_SERVER, ROLVANE_UPDATER_CERT_DIR, dir_ / "www", log_,
                                         server_);
        ASSERT_FALSE(base_.empty()) << "the release server did not start";
#endif
    }
#ifndef _WIN32
    void TearDown() override
    {
        // The server is stopped first, as it serves from and logs into the folder removed next.
        test::stopReleaseServer(server_);
        fs::remove_all(dir_);
    }
#endif

    // Publishes build 10 as the archive `archive_` with a manifest signed by `signer_`; `change`
    // adjusts the manifest before signing.
    void publish(const std::function<void(nlohmann::ordered_json &)> &change = {})
    {
        writeFile(dir_ / "www" / "rolvane-10.tar.gz", archive_);
        // Size and hash are taken from `archive_` before `change` runs. A change to either
        // therefore makes the signed manifest disagree with the file served, which is how the size
        // and SHA-256 cases are made.
        nlohmann::ordered_json manifest = {{"build", 10},
                                           {"url", base_ + "rolvane-10.tar.gz"},
                                           {"size", archive_.size()},
                                           {"sha256", sha256Hex(archive_)},
                                           {"expires", "2027-02-01T00:00:00Z"},
                                           {"notes", "Build ten."}};
        // Calling an empty std::function would throw; the default argument is such an empty one.
        if (change)
            change(manifest);
        // One string is both written and signed, final newline included, because the signature
        // covers the exact bytes of latest.json.
        const std::string text = manifest.dump(2) + "\n";
        writeFile(dir_ / "www" / "latest.json", text);
        writeFile(dir_ / "www" / "latest.json.minisig", signer_.sign(text));
    }

    UpdateConfig config() const
    {
        UpdateConfig c;
        c.installDir = dir_ / "install";
        c.manifestUrl = base_ + "latest.json";
        // The key belongs to this fixture's own signer, so manifests from publish() verify; a test
        // that signs with another key must replace it.
        c.releaseKey = signer_.publicKeyLine();
        c.stateDir = dir_ / "state";
        c.stagingDir = dir_ / "staging";
        c.policyFile = dir_ / "policy.json";
        c.now = now;
        return c;
    }

    // Each line is a path, a space and the Range header, or "-" without one. A log that does not
    // exist gives an empty list, which is what a run without requests should show.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

public: // the cases of the table reach the fixture through a reference
    // The log file's name is fixed on Windows, where the server is already running when the test
    // starts; elsewhere SetUp passes it to the server.
    fs::path dir_, log_;
#ifndef _WIN32
    pid_t server_ = 0;
#endif
    std::string base_;
    test::TestSigner signer_;
    // 3145745 bytes. The table's numbers follow from it: half, rounded down, is 1572872, where the
    // cut download resumes, and the "shorter than signed" case signs 3145746. Changing this size
    // means changing those texts too.
    std::string archive_ = randomBytes(3 * 1024 * 1024 + 17);
};

TEST_F(Download, EachOutcomeOverRealHttps)
{
    const std::string url = "rolvane-10.tar.gz";
    // Each row is one change to an otherwise good release. `manifest` edits are signed and so
    // reach the updater as genuine; `before` edits come after signing and can spoil the served
    // files or prepare staging, state and policy.
    const struct {
        const char *name;
        std::function<void(Download &, nlohmann::ordered_json &)> manifest; // before signing
        std::function<void(Download &)> before;                             // after publishing
        const char *refusal;                                                // nullptr: staged
        const char *expectedRequest; // a request line the server must have seen, or nullptr
    } cases[] = {
        {"good", {}, {}, nullptr, "/rolvane-10.tar.gz -"},
        {"redirected to https",
         [&](Download &t, nlohmann::ordered_json &m) { m["url"] = t.base_ + "redirect/" + url; },
         {},
         nullptr,
         "/rolvane-10.tar.gz -"},
        {"cut half-way, resumed with a Range",
         [&](Download &t, nlohmann::ordered_json &m) { m["url"] = t.base_ + "cut/" + url; },
         {},
         nullptr,
         "/cut/rolvane-10.tar.gz bytes=1572872-"},
        {"part left by an earlier run, resumed",
         {},
         [](Download &t) { writeFile(t.dir_ / "staging" / "build-10.part", t.archive_.substr(0, 1000000)); },
         nullptr,
         "/rolvane-10.tar.gz bytes=1000000-"},
        {"part left, server ignores Range: started again",
         [&](Download &t, nlohmann::ordered_json &m) { m["url"] = t.base_ + "norange/" + url; },
         [](Download &t) { writeFile(t.dir_ / "staging" / "build-10.part", t.archive_.substr(0, 1000000)); },
         nullptr, "/norange/rolvane-10.tar.gz bytes=1000000-"}, // whole file taken: libcurl asks again,
                                                                // WinHTTP restarts the file
        {"larger than signed: reading stops at the size",
         [&](Download &t, nlohmann::ordered_json &m) { m["url"] = t.base_ + "endless/" + url; },
         {},
         "The download is larger than its signed size.",
         nullptr},
        {"shorter than signed",
         [](Download &t, nlohmann::ordered_json &m) { m["size"] = t.archive_.size() + 1; },
         {},
         "The download ended at 3145745 of its signed 3145746 bytes.",
         nullptr},
        {"another SHA-256",
         [](Download &, nlohmann::ordered_json &m) { m["sha256"] = std::string(64, '0'); },
         {},
         "The download's SHA-256 is not the signed one.",
         nullptr},
        {"download redirected to http",
         [&](Download &t, nlohmann::ordered_json &m) { m["url"] = t.base_ + "tohttp/" + url; },
         {},
         "The update server sent the updater to an address that is not https.",
         nullptr},
        {"signature missing",
         {},
         [](Download &t) { fs::remove(t.dir_ / "www" / "latest.json.minisig"); },
         "The update's signature is missing.",
         nullptr},
        {"manifest changed on the server",
         {},
         [](Download &t) {
             // One added space leaves the JSON's meaning as it was but changes its bytes, so only
             // the signature check can refuse it.
             writeFile(t.dir_ / "www" / "latest.json", readFile(t.dir_ / "www" / "latest.json") + " ");
         },
         "The update's manifest does not match its signature.",
         nullptr},
        {"expired",
         [](Download &, nlohmann::ordered_json &m) { m["expires"] = "2027-01-01T00:00:00Z"; },
         {},
         "The update's manifest expired on 2027-01-01T00:00:00Z",
         nullptr},
        {"not newer than installed",
         [](Download &, nlohmann::ordered_json &m) { m["build"] = 9; },
         {},
         "The offered build 9 is not newer than the installed build 9.",
         nullptr},
        {"rolled back below an accepted build",
         {},
         [](Download &t) {
             // Build 10 is newer than the installed 9 but below the accepted 11, so the refusal
             // must come from the remembered state and not from the installed build.
             writeFile(t.dir_ / "state" / "state.json", R"({"highestAccepted":11,"failedBuilds":[]})");
         },
         "which this computer has already accepted.",
         nullptr},
        {"updates disabled by policy",
         {},
         [](Download &t) { writeFile(t.dir_ / "policy.json", R"({"updates":"disabled"})"); },
         "Updates are turned off by the administrator's policy.",
         nullptr},
        {"build above the policy's pin",
         {},
         [](Download &t) { writeFile(t.dir_ / "policy.json", R"({"highestBuild":9})"); },
         "The administrator's policy allows no build above 9.",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A part, an accepted build, a policy or a request left by the previous row would change
        // this one's outcome. The install folder is not reset, since no row may alter it.
        fs::remove_all(dir_ / "staging");
        fs::remove_all(dir_ / "state");
        fs::remove(dir_ / "policy.json");
        fs::remove(log_);
        // Adapts the row's two-argument function to the one publish() takes, handing it the
        // fixture for the server address and the archive.
        publish([&](nlohmann::ordered_json &m) {
            if (c.manifest)
                c.manifest(*this, m);
        });
        // Must follow publish(), which would otherwise overwrite a changed manifest or write back
        // a removed signature.
        if (c.before)
            c.before(*this);
        const auto transport = makeTransport(ROLVANE_UPDATER_CERT_DIR "/trusted-ca.pem");
        SilentReporter reporter;
        const auto staged = checkAndStage(config(), *transport, reporter);

        // Nothing of the install is touched, whatever happens.
        EXPECT_EQ(readFile(dir_ / "install" / "rolvane"), "build 9");
        EXPECT_EQ(readFile(dir_ / "install" / "build.txt"), "9\n");
        if (c.refusal) {
            // A wrong outcome ends the whole test here, so the remaining rows are not run.
            ASSERT_FALSE(staged);
            // The expected text may be just a part of the message: the rollback row gives only the
            // end of its sentence.
            EXPECT_NE(staged.error().find(c.refusal), std::string::npos) << staged.error();
            // The final name is for a verified archive only; an unfinished download has the name
            // build-10.part.
            EXPECT_FALSE(fs::exists(dir_ / "staging" / "build-10.tar.gz"));
        } else {
            ASSERT_TRUE(staged) << staged.error();
            EXPECT_EQ(staged->release.build, 10);
            EXPECT_EQ(staged->release.notes, "Build ten.");
            // Compared inside EXPECT_TRUE, a mismatch prints the short message; EXPECT_EQ would
            // print both strings of three megabytes.
            EXPECT_TRUE(readFile(staged->archive) == archive_) << "the staged archive differs";
            EXPECT_FALSE(fs::exists(dir_ / "staging" / "build-10.part"));
        }
        const auto seen = requests();
        if (c.expectedRequest) {
            // The whole line must match, so a resume has to start at the exact byte. After a
            // redirect, the plain path shows that the new address was really fetched.
            EXPECT_NE(std::find(seen.begin(), seen.end(), c.expectedRequest), seen.end())
                << c.expectedRequest << " not among the requests:\n"
                << [&] {
                       // The lambda is called at once to join the lines; gtest evaluates the
                       // streamed message only when the check fails.
                       std::string all;
                       for (const auto &line : seen)
                           all += line + "\n";
                       return all;
                   }();
        }
        // Never more than the signed size is read, even from a server that never stops.
        EXPECT_LE(reporter.mostReceived, archive_.size());
    }
}

TEST_F(Download, ADisabledPolicyMakesNoRequestAtAll)
{
    // A good update is on offer, so the policy alone can explain the refusal.
    publish();
    writeFile(dir_ / "policy.json", R"({"updates":"disabled"})");
    const auto transport = makeTransport(ROLVANE_UPDATER_CERT_DIR "/trusted-ca.pem");
    SilentReporter reporter;
    EXPECT_FALSE(checkAndStage(config(), *transport, reporter));
    // Not even latest.json is asked for: the policy has to be read before the first request.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Download, CancelKeepsThePartForTheNextRun)
{
    publish();
    const auto transport = makeTransport(ROLVANE_UPDATER_CERT_DIR "/trusted-ca.pem");
    SilentReporter reporter;
    // Stops at the first progress report that has at least one byte and a known total.
    reporter.cancelAt = 1;
    const auto cancelled = checkAndStage(config(), *transport, reporter);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "The update was cancelled.");
    // The window showed the signed build and notes while it downloaded.
    EXPECT_EQ(reporter.offeredBuild, 10);
    EXPECT_EQ(reporter.offeredNotes, "Build ten.");
    // How much reached the disk before the cancel depends on timing, so it is measured; no part at
    // all counts as 0.
    const auto kept = fs::exists(dir_ / "staging" / "build-10.part")
                          ? fs::file_size(dir_ / "staging" / "build-10.part")
                          : 0;
    reporter.cancelAt = ~std::uint64_t(0);
    const auto staged = checkAndStage(config(), *transport, reporter);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_TRUE(readFile(staged->archive) == archive_);
    // With nothing kept, the second run has nothing to resume. Otherwise it must ask from the kept
    // length: 16384 bytes kept means "bytes=16384-". The log holds both runs, but the first began
    // without a part and so sent no such range.
    if (kept > 0) {
        const auto seen = requests();
        EXPECT_NE(
            std::find(seen.begin(), seen.end(), "/rolvane-10.tar.gz bytes=" + std::to_string(kept) + "-"),
            seen.end());
    }
}

// A signed size larger than the whole staging filesystem: refused before the archive is asked for,
// and a part this build left earlier stays for a run with more room.
TEST_F(Download, NoDiskSpaceIsRefusedBeforeTheDownload)
{
    // fs::space needs a path that exists.
    fs::create_directories(dir_ / "staging");
    // The capacity is the size of the whole filesystem, not its free room, so one byte more can
    // never fit, whatever other programs free meanwhile.
    const auto capacity = fs::space(dir_ / "staging").capacity;
    publish([&](nlohmann::ordered_json &m) { m["size"] = capacity + 1; });
    writeFile(dir_ / "staging" / "build-10.part", archive_.substr(0, 1000));
    const auto transport = makeTransport(ROLVANE_UPDATER_CERT_DIR "/trusted-ca.pem");
    SilentReporter reporter;
    const auto refused = checkAndStage(config(), *transport, reporter);
    ASSERT_FALSE(refused);
    // The part's 1000 bytes are already on disk, so only the rest is counted as needed.
    EXPECT_EQ(refused.error(), "There is not enough disk space for the download (" +
                                   std::to_string(capacity + 1 - 1000) + " bytes needed in " +
                                   displayPath(dir_ / "staging") + ").");
    // Requests for the manifest and its signature are expected; only the archive must not be asked
    // for.
    for (const auto &line : requests())
        EXPECT_FALSE(line.starts_with("/rolvane-10.tar.gz")) << line;
    EXPECT_TRUE(readFile(dir_ / "staging" / "build-10.part") == archive_.substr(0, 1000))
        << "the part was not kept";
    EXPECT_EQ(readFile(dir_ / "install" / "build.txt"), "9\n");
}

// WinHTTP takes no CA file: the system's store decides, and the one of wine's prefix trusts the CA.
#ifndef _WIN32
TEST_F(Download, AnUntrustedCertificateIsRefused)
{
    publish();
    // The release is good and only the CA differs from the other tests, so the refusal can come
    // from nothing but the certificate.
    const auto transport = makeTransport(ROLVANE_UPDATER_CERT_DIR "/untrusted-ca.pem");
    SilentReporter reporter;
    const auto refused = checkAndStage(config(), *transport, reporter);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update server's certificate is not trusted.");
}

// The whole path on Linux: scripts/release publishes a folder with a key made now, the updater
// checks, downloads, installs and starts it, and the machine remembers the build.
TEST_F(Download, AReleaseMadeByTheScriptIsInstalledAndStarted)
{
    const fs::path keys = dir_ / "keys", folder = dir_ / "release-folder", www = dir_ / "www";
    fs::create_directories(keys);
    // Hides the command's output and returns its status; 0 means success.
    const auto shell = [](const std::string &command) {
        return std::system((command + " >/dev/null 2>&1").c_str());
    };
    // -G makes a key pair and -W leaves the secret key without a password, so neither this command
    // nor the signing later stops to ask for one.
    ASSERT_EQ(shell("minisign -G -W -p '" + (keys / "release.pub").string() + "' -s '" +
                    (keys / "release.sec").string() + "'"),
              0);
    fs::create_directories(folder / "updater");
    fs::copy_file(ROLVANE_FAKE_TOOL, folder / "rolvane");
    writeFile(folder / "data" / "roles.txt", "data of build 10\n");
    // Replaces the text "build 9" from SetUp with a program that can run. Without
    // overwrite_existing the copy would throw, as the file is already there.
    fs::copy_file(ROLVANE_FAKE_TOOL, dir_ / "install" / "rolvane", fs::copy_options::overwrite_existing);
    // The script writes straight into `www`, so its manifest, signature and archive are served as
    // they are; publish() is not used in this test.
    ASSERT_EQ(shell(std::string(ROLVANE_RELEASE_SCRIPT) + " --folder '" + folder.string() +
                    "' --build 10 --platform linux-x86_64 --base-url " + base_ + " --key '" +
                    (keys / "release.sec").string() + "' --notes 'Build ten.' --out '" + www.string() + "'"),
              0);
    // The folder now records build 10: published as another build, its tool would offer the same
    // update again once installed.
    const std::string published = readFile(www / "latest.json");
    EXPECT_NE(shell(std::string(ROLVANE_RELEASE_SCRIPT) + " --folder '" + folder.string() +
                    "' --build 11 --platform linux-x86_64 --base-url " + base_ + " --key '" +
                    (keys / "release.sec").string() + "' --out '" + www.string() + "'"),
              0);
    // The refused second publication must also leave the manifest of build 10 as it was.
    EXPECT_EQ(readFile(www / "latest.json"), published);

    UpdateConfig c = config();
    const std::string pub = readFile(keys / "release.pub");
    // A minisign public key file has a comment line first and the key on the second; cutting after
    // the first newline leaves the key, which replaces the fixture signer's.
    c.releaseKey = pub.substr(pub.find('\n') + 1);
    const auto transport = makeTransport(ROLVANE_UPDATER_CERT_DIR "/trusted-ca.pem");
    SilentReporter reporter;
    const auto staged = checkAndStage(c, *transport, reporter);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->release.notes, "Build ten.");

    // Uses the same install and state folders as the check, so the build recorded here is the one
    // the next checkAndStage() reads.
    ApplyConfig apply;
    apply.installDir = c.installDir;
    apply.stateDir = c.stateDir;
    apply.toolName = "rolvane";
    const auto applied = applyRelease(apply, staged->archive, staged->release.build, reporter);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(readFile(dir_ / "install" / "build.txt"), "10\n");
    EXPECT_EQ(readFile(dir_ / "install" / "data" / "roles.txt"), "data of build 10\n");
    // Staging alone is not what this shows: it is read after applyRelease(), once build 10 is
    // installed.
    EXPECT_EQ(loadUpdateState(c.stateDir)->highestAccepted, 10);

    // Published again, the same manifest is now a rollback to a build already taken.
    const auto again = checkAndStage(c, *transport, reporter);
    ASSERT_FALSE(again);
    // An equal build is refused like an older one: build.txt now says 10, and 10 is not newer than
    // 10.
    EXPECT_EQ(again.error(), "The offered build 10 is not newer than the installed build 10.");
}
#endif

} // namespace
} // namespace rolvane::updater
