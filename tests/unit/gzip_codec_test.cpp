/*
 * Checks the gzip encoder, the streaming member decoder and the UTF-8 helpers against fixed cases
 * and against zlib itself. Most decoder tests build a stream with encodeGzipMember, pass it
 * through decodeInCuts and compare the members, the error and the unfinished state that come back.
 * Random data comes from fixed seeds, so a failure can be repeated.
 */
#include "wire/gzip_member.h"
#include "wire/member_decoder.h"
#include "wire/utf8.h"

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

using namespace rolvane;

namespace {

// Everything the decoder yields for a byte stream fed in the given cuts.
struct Decoded {
    std::vector<std::string> members;
    std::string error;
    bool needMoreAtEnd = false;
};

// Each cut is the offset where one feed ends, in ascending order, and the end of the stream is
// added as the last. Cuts {3, 7} of a 10-byte stream feed bytes 0-2, 3-6 and 7-9; no cuts feed it
// all at once.
Decoded decodeInCuts(const std::string &stream, const std::vector<std::size_t> &cuts,
                     std::size_t cap = MemberDecoder::kMaxMemberSize)
{
    MemberDecoder decoder(cap);
    Decoded out;
    std::size_t start = 0;
    // One feed can complete several members, so next() is called until it reports neither a member
    // nor an error. False means an error, which ends the decoding.
    auto pump = [&] {
        for (;;) {
            auto step = decoder.next();
            if (step.status == MemberDecoder::Status::Member)
                out.members.push_back(std::move(step.content));
            else if (step.status == MemberDecoder::Status::Error) {
                out.error = step.error;
                return false;
            } else
                return true;
        }
    };
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (std::size_t end : ends) {
        decoder.feed(std::string_view(stream).substr(start, end - start));
        start = end;
        // Members decoded before the error stay in the result, and needMoreAtEnd keeps its false.
        if (!pump())
            return out;
    }
    out.needMoreAtEnd = decoder.midMember();
    return out;
}

std::string randomText(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + rng() % 7)); // compressible but not trivial
    return s;
}

} // namespace

TEST(GzipMember, IsOneMemberWithGzipHeaderAndRoundTrips)
{
    const std::string text = R"({"NetCode":1})";
    const std::string member = encodeGzipMember(text);
    // A gzip header without optional fields takes 10 bytes and the trailer 8, so no member is
    // shorter than 18.
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(member[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(member[1]), 0x8b);
    EXPECT_EQ(member[2], 8); // deflate
    // The trailer holds the content's length, so nothing follows the member.
    const auto *b = reinterpret_cast<const unsigned char *>(member.data() + member.size() - 4);
    // The length is stored with its lowest byte first: the 13 characters of this text give 13, 0,
    // 0, 0.
    EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, static_cast<int>(text.size()));
    auto decoded = decodeInCuts(member, {});
    ASSERT_EQ(decoded.members.size(), 1u);
    EXPECT_EQ(decoded.members[0], text);
    EXPECT_FALSE(decoded.needMoreAtEnd);
}

TEST(GzipMember, MatchesZlibReferenceSettings)
{
    // The same bytes as zlib's own gzip stream with level 6, memLevel 8, window 15.
    const std::string text = randomText(5000, 1);
    z_stream zs{};
    // The window argument 31 is 15 plus 16, where the 16 asks zlib for a gzip wrapper instead of
    // its own.
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer must hold the whole result, since a single deflate call with Z_FINISH returns
    // Z_STREAM_END only if everything fits.
    std::string ref(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(ref.data());
    zs.avail_out = static_cast<uInt>(ref.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused end of the buffer, which would make the comparison fail.
    ref.resize(zs.total_out);
    deflateEnd(&zs);
    EXPECT_EQ(encodeGzipMember(text), ref);
}

TEST(GzipMember, ReusedEncoderGivesTheSameBytes)
{
    // A reused stream must not carry anything over from the message before.
    GzipMemberEncoder encoder;
    // A short text, a long one, an empty one and a short one again, so that state left by a longer
    // message would show in the next.
    const std::string texts[] = {R"({"NetCode":1})", std::string(100000, 'x'), "",
                                 R"({"payload":{"a@steam":"Admin"}})"};
    for (const auto &text : texts)
        EXPECT_EQ(encoder.encode(text), encodeGzipMember(text));
}

TEST(MemberDecoder, SameResultWhateverTheCuts)
{
    const std::string a = randomText(100000, 2), b = "{\"payload\":{}}", c = "";
    const std::string stream = encodeGzipMember(a) + encodeGzipMember(b) + encodeGzipMember(c);
    // Cuts at 1, 2, 3 and so on, so each feed brings a single byte and every header and trailer is
    // split at each possible place.
    std::vector<std::size_t> byteByByte;
    for (std::size_t i = 1; i < stream.size(); ++i)
        byteByByte.push_back(i);
    std::vector<std::vector<std::size_t>> cutSets{{}, byteByByte};
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t pos = 0;;) {
            // Each piece is 1 to 4000 bytes long; the added 1 keeps the cuts strictly ascending
            // and the loop moving.
            pos += 1 + rng() % 4000;
            if (pos >= stream.size())
                break;
            cuts.push_back(pos);
        }
        cutSets.push_back(cuts);
    }
    for (const auto &cuts : cutSets) {
        auto decoded = decodeInCuts(stream, cuts);
        ASSERT_EQ(decoded.error, "");
        // An ASSERT, because the lines below index the three members.
        ASSERT_EQ(decoded.members.size(), 3u);
        EXPECT_EQ(decoded.members[0], a);
        EXPECT_EQ(decoded.members[1], b);
        EXPECT_EQ(decoded.members[2], c);
        EXPECT_FALSE(decoded.needMoreAtEnd);
    }
}

TEST(MemberDecoder, PartialMemberNeedsMore)
{
    const std::string member = encodeGzipMember("hello");
    // Without its last byte the member's content is complete but its trailer is not. That counts
    // as unfinished, neither a member nor an error.
    auto decoded = decodeInCuts(member.substr(0, member.size() - 1), {});
    EXPECT_TRUE(decoded.members.empty());
    EXPECT_EQ(decoded.error, "");
    EXPECT_TRUE(decoded.needMoreAtEnd);
}

TEST(MemberDecoder, RejectsBadInput)
{
    std::string badCrc = encodeGzipMember("hello world");
    // The trailer is four CRC bytes followed by four length bytes, so the sixth byte from the end
    // belongs to the CRC.
    badCrc[badCrc.size() - 6] ^= 0x01;
    std::string badLength = encodeGzipMember("hello world");
    // The last byte is the highest of the length: flipping its lowest bit turns 11 into 16777227.
    badLength[badLength.size() - 1] ^= 0x01;
    // The zlib case gives its length explicitly, since its zero bytes would otherwise end the
    // string early.
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"plain json", R"({"payload":{}})"},
        {"zlib stream, not gzip", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
        {"bad crc", badCrc},
        {"bad length", badLength},
        {"garbage after a good member", encodeGzipMember("ok") + "nonsense"},
    };
    for (const auto &c : cases) {
        auto decoded = decodeInCuts(c.bytes, {});
        EXPECT_NE(decoded.error, "") << c.name;
    }
}

TEST(MemberDecoder, BombStopsAtTheCap)
{
    // A few kilobytes that inflate to 64 MiB: the decoder fails without holding it all.
    const std::string bomb = encodeGzipMember(std::string(64u << 20, '\0'));
    // Makes sure the input itself is small, so that the large size lies in the content alone.
    ASSERT_LT(bomb.size(), 100000u);
    auto decoded = decodeInCuts(bomb, {});
    EXPECT_TRUE(decoded.members.empty());
    EXPECT_NE(decoded.error.find("size limit"), std::string::npos);
}

TEST(MemberDecoder, CapIsInclusive)
{
    const std::string text(1000, 'x');
    // Repeated letters compress far below the cap, so the content's size decides: 1000 bytes pass
    // a cap of 1000 and 1001 do not.
    EXPECT_EQ(decodeInCuts(encodeGzipMember(text), {}, 1000).members.size(), 1u);
    EXPECT_NE(decodeInCuts(encodeGzipMember(text + "y"), {}, 1000).error, "");
}

TEST(MemberDecoder, CompressedSizeIsCappedToo)
{
    // Stored (incompressible) data whose compressed form passes the cap before its content.
    std::mt19937 rng(4);
    std::string noise;
    for (int i = 0; i < 5000; ++i)
        noise.push_back(static_cast<char>(rng()));
    const std::string member = encodeGzipMember(noise);
    ASSERT_GT(member.size(), noise.size());
    // The cap equals the content's size, which CapIsInclusive shows is allowed, so the error must
    // come from the longer compressed form.
    EXPECT_NE(decodeInCuts(member, {}, noise.size()).error, "");
}

TEST(Utf8, StrictValidation)
{
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true}, // é € 😀
        {"\xf4\x8f\xbf\xbf", true},                     // U+10FFFF
        {"\xc0\xaf", false},                            // overlong
        {"\xe0\x80\xaf", false},                        // overlong
        {"\xed\xa0\x80", false},                        // surrogate
        {"\xf4\x90\x80\x80", false},                    // past U+10FFFF
        {"\xff", false},
        {"\xc3", false}, // truncated
        {"a\x80", false},
    };
    // PrintToString escapes the bytes, so a failing case stays readable even when it is not valid
    // text.
    for (const auto &c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // The result is the offset of the first bad byte: a is at 0, b at 1 and the stray byte at 2.
    EXPECT_EQ(firstInvalidUtf8("ab\xff"), 2u);
}

TEST(Utf8, Utf16LengthCountsSurrogatePairsTwice)
{
    // The literal for an emoji between two letters is split before its b, because a hex escape
    // takes in every hex digit that follows and would swallow the letter. The NUL case is built by
    // count, as a plain literal would end at its first NUL.
    const struct {
        std::string text;
        std::size_t units;
    } cases[] = {
        {"", 0},
        {"Admin", 5},
        {"\x7f", 1},                 // U+007F, the last one-byte sequence
        {"\xc2\x80\xdf\xbf", 2},     // U+0080 and U+07FF: one unit each
        {"\xe0\xa0\x80", 1},         // U+0800
        {"\xef\xbf\xbf", 1},         // U+FFFF, the last one below the surrogate range
        {"\xf0\x90\x80\x80", 2},     // U+10000, the first surrogate pair
        {"\xf4\x8f\xbf\xbf", 2},     // U+10FFFF
        {"J\xc3\xa9r\xc3\xb4me", 6}, // Jérôme: one unit per letter, whatever its bytes
        {"\xe5\xbd\xb9\xe5\x89\xb2", 2},
        {"a\xf0\x9f\x98\x80"
         "b",
         4}, // a😀b
        {std::string(3, '\0'), 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf16Length(c.text), c.units) << testing::PrintToString(c.text);
    // At the tool's limit: fifty emoji are a hundred units, as are ninety-nine letters and one
    // BMP character; ninety-nine letters and one emoji are a hundred and one.
    std::string emoji;
    // Each emoji is four bytes but two units, so the fifty make 200 bytes and 100 units; a count
    // of bytes or of characters would fail here.
    for (int i = 0; i < 50; ++i)
        emoji += "\xf0\x9f\x98\x80";
    EXPECT_EQ(utf16Length(emoji), 100u);
    EXPECT_EQ(utf16Length(std::string(99, 'a') + "\xe2\x82\xac"), 100u);
    EXPECT_EQ(utf16Length(std::string(99, 'a') + "\xf0\x9f\x98\x80"), 101u);
}
