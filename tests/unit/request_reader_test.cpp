/*
 * Checks how a JSON role request is read and how the gzip member that holds one is found in a
 * stream of bytes. The reader tests pass text through one helper, which adds the limits and a
 * fixed role check, then look at the error or the parsed entries. The scanner test encodes a
 * request, feeds it byte by byte until the status is final and inflates what the scanner holds.
 */
#include "wire/gzip_member.h"
#include "wire/member_scanner.h"
#include "wire/request_reader.h"

#include <gtest/gtest.h>

using namespace rolvane;

namespace {

// The match is exact and case-sensitive, so the table's "Owner" is refused.
bool demoRole(std::string_view role)
{
    return role == "Admin" || role == "None";
}

ReadRequest read(const std::string &json, RequestLimits limits = {})
{
    return readRequest(json, limits, demoRole);
}

} // namespace

// Some rows break two rules and so fix which error wins: with user "bad" first and the numeric
// role 7 second, the ID of the first entry is reported.
TEST(RequestReader, VerdictTable)
{
    const struct {
        const char *name;
        // A std::string keeps its length, so the rows with a NUL byte reach the reader whole. A
        // plain C string would end at the NUL, and {"NetCode":1} with garbage behind it would pass
        // as valid.
        std::string json;
        std::string error; // empty: accepted
    } cases[] = {
        {"role list", R"({"NetCode":1})", ""},
        {"role list, NetCode last", R"({"payload":{"1@steam":"Admin"},"NetCode":1})", ""},
        {"assignment", R"({"NetCode":3,"payload":{"1@steam":"Admin","2@Discord":"None"}})", ""},
        {"payload before NetCode", R"({"payload":{"1@steam":"Admin"},"NetCode":3})", ""},
        {"not JSON", "{NetCode:1", "the request is not JSON"},
        {"empty", "", "the request is not JSON"},
        {"trailing garbage", R"({"NetCode":1} x)", "the request is not JSON"},
        {"NUL after the text", std::string(R"({"NetCode":1})") + '\0' + "garbage", "the request is not JSON"},
        {"NUL at the end", std::string(R"({"NetCode":1})") + '\0', "the request is not JSON"},
        {"NUL inside", std::string(R"({"NetCode":)") + '\0' + "1}", "the request is not JSON"},
        {"leading zero", R"({"NetCode":01})", "the request is not JSON"},
        {"leading zero, negative", R"({"NetCode":-01})", "the request is not JSON"},
        {"leading zero in a role", R"({"NetCode":3,"payload":{"1@steam":00}})", "the request is not JSON"},
        {"zeros that are JSON", R"({"NetCode":3,"payload":{"01@steam":"Admin","0@steam":"None"}})", ""},
        {"zero NetCode", R"({"NetCode":0})", "unknown \"NetCode\" 0 (1: role list, 3: role assignment)"},
        {"zero with fraction and exponent", R"({"NetCode":0.01e01})",
         "\"NetCode\" is a JSON number, not an integer"},
        {"array", "[1,2]", "the request is a JSON array, not an object"},
        {"unclosed arrays", std::string(100000, '['), "the request is a JSON array, not an object"},
        {"number", "7", "the request is a JSON number, not an object"},
        {"no NetCode", R"({"payload":{}})", "the request has no \"NetCode\""},
        {"string NetCode", R"({"NetCode":"1"})", "\"NetCode\" is a JSON string, not an integer"},
        {"real NetCode", R"({"NetCode":1.0})", "\"NetCode\" is a JSON number, not an integer"},
        {"object NetCode", R"({"NetCode":{"a":[]}})", "\"NetCode\" is a JSON object, not an integer"},
        {"unknown NetCode", R"({"NetCode":2,"payload":{"1@steam":"Admin"}})",
         "unknown \"NetCode\" 2 (1: role list, 3: role assignment)"},
        {"huge NetCode", R"({"NetCode":18446744073709551615})", "unknown \"NetCode\" 18446744073709551615"},
        {"NetCode twice", R"({"NetCode":1,"NetCode":3})", "\"NetCode\" is given twice"},
        {"payload twice", R"({"NetCode":3,"payload":{},"payload":{}})", "\"payload\" is given twice"},
        {"another member", R"({"NetCode":1,"x":1})", "unexpected member \"x\" in the request"},
        {"no payload", R"({"NetCode":3})", "a role assignment needs a \"payload\" object"},
        {"empty payload", R"({"NetCode":3,"payload":{}})", "\"payload\" assigns no role"},
        {"payload array", R"({"NetCode":3,"payload":["1@steam"]})",
         "\"payload\" is a JSON array, not an object"},
        {"payload null", R"({"NetCode":3,"payload":null})", "\"payload\" is a JSON null, not an object"},
        {"role object", R"({"NetCode":3,"payload":{"1@steam":{"a":1}}})",
         "the role of \"1@steam\" is a JSON object, not a string"},
        {"role number", R"({"NetCode":3,"payload":{"1@steam":3}})",
         "the role of \"1@steam\" is a JSON number, not a string"},
        {"invalid user ID", R"({"NetCode":3,"payload":{"1@twitch":"Admin"}})",
         "invalid user ID \"1@twitch\": expected id@steam, id@discord or id@northwood"},
        {"unknown role", R"({"NetCode":3,"payload":{"1@steam":"Owner"}})", "unknown role \"Owner\""},
        {"same user in two cases", R"({"NetCode":3,"payload":{"1@steam":"Admin","1@STEAM":"None"}})",
         "\"payload\" names the user \"1@steam\" twice"},
        {"first violation wins", R"({"NetCode":3,"payload":{"bad":"Admin","1@steam":7}})",
         "invalid user ID \"bad\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = read(c.json);
        // Only the beginning of the error is compared, so a row may leave out the tail: the huge
        // NetCode row stops after the number. Rows without an expected text need their own branch,
        // since an empty prefix would match every error.
        if (c.error.empty())
            EXPECT_TRUE(result.ok()) << result.error;
        else
            EXPECT_EQ(result.error.substr(0, c.error.size()), c.error);
    }
}

// Entries keep the order of the text: "b@STEAM" stays ahead of "A@Discord", which sorting by bytes
// would reverse. The canonical form lowercases only the part after the @, so the second becomes
// "A@discord", while userId keeps the spelling that was sent.
TEST(RequestReader, KeepsEntriesInOrderWithTheirCanonicalIds)
{
    const auto result = read(R"({"NetCode":3,"payload":{"b@STEAM":"Admin","A@Discord":"None"}})");
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.netCode, 3);
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.entries[0].userId, "b@STEAM");
    EXPECT_EQ(result.entries[0].canonical, "b@steam");
    EXPECT_EQ(result.entries[0].role, "Admin");
    EXPECT_EQ(result.entries[1].canonical, "A@discord");
    EXPECT_TRUE(read(R"({"NetCode":1,"payload":{"1@steam":"Admin"}})").entries.empty())
        << "a role list carries no entries";
}

// A value equal to its limit is accepted and one past it is refused. Two IDs of 9 bytes and two
// roles of 5 make 28, the whole allowance of the first request.
TEST(RequestReader, LimitsAreExclusiveBounds)
{
    RequestLimits limits;
    limits.maxEntries = 2;
    limits.maxUserIdBytes = 9; // "123@steam"
    limits.maxEntryBytes = 9 + 5 + 9 + 5;
    EXPECT_TRUE(read(R"({"NetCode":3,"payload":{"123@steam":"Admin","456@steam":"Admin"}})", limits).ok());
    // The third entry breaks both the count limit, 3 over 2, and the byte limit, 3 × (7 + 4) = 33
    // over 28; the count is the one reported.
    EXPECT_EQ(
        read(R"({"NetCode":3,"payload":{"1@steam":"None","2@steam":"None","3@steam":"None"}})", limits).error,
        "\"payload\" holds more than 2 assignments");
    EXPECT_EQ(read(R"({"NetCode":3,"payload":{"1234@steam":"Admin"}})", limits).error,
              "the user ID \"1234@steam\" is longer than 9 bytes");
    // Now 27, one byte less than the request accepted above needs.
    limits.maxEntryBytes -= 1;
    EXPECT_EQ(read(R"({"NetCode":3,"payload":{"123@steam":"Admin","456@steam":"Admin"}})", limits).error,
              "the request's user IDs and roles together are longer than 27 bytes");
}

TEST(MemberScanner, FindsTheEndAndChecksTheMember)
{
    // The content is 13 bytes long, so the content caps 13 and 12 lie on either side of the edge,
    // as member.size() and member.size() - 1 do for the compressed bytes.
    const std::string member = encodeGzipMember(R"({"NetCode":1})");
    const struct {
        const char *name;
        std::string bytes;
        std::size_t maxCompressed, maxContent;
        MemberScanner::Status status;
    } cases[] = {
        {"whole", member, 1024, 1024, MemberScanner::Status::Complete},
        {"with bytes after it", member + "tail", 1024, 1024, MemberScanner::Status::Complete},
        {"half", member.substr(0, member.size() / 2), 1024, 1024, MemberScanner::Status::NeedMore},
        {"compressed exactly at the cap", member, member.size(), 1024, MemberScanner::Status::Complete},
        {"compressed over the cap", member, member.size() - 1, 1024, MemberScanner::Status::TooLarge},
        {"content exactly at the cap", member, 1024, 13, MemberScanner::Status::Complete},
        {"content over the cap", member, 1024, 12, MemberScanner::Status::ContentTooLarge},
        {"not gzip", "GET / HTTP/1.1\r\n\r\n", 1024, 1024, MemberScanner::Status::Corrupt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemberScanner scanner(c.maxCompressed, c.maxContent);
        std::size_t used = 0;
        // Byte by byte, as a slow client sends it.
        MemberScanner::Status status = MemberScanner::Status::NeedMore;
        std::size_t taken = 0;
        for (char byte : c.bytes) {
            // The view covers the loop variable, whose byte changes on the next pass, so it is
            // good for this call only. The count in used is per call, hence the total in taken.
            status = scanner.feed(std::string_view(&byte, 1), used);
            taken += used;
            // Any status but NeedMore ends the feeding, so the "tail" bytes are never offered:
            // Complete has to come on the member's own last byte.
            if (status != MemberScanner::Status::NeedMore)
                break;
        }
        EXPECT_EQ(status, c.status);
        if (status == MemberScanner::Status::Complete) {
            EXPECT_EQ(taken, member.size());
            std::string content;
            ASSERT_TRUE(inflateMember(scanner.member(), content, c.maxContent));
            EXPECT_EQ(content, R"({"NetCode":1})");
        }
    }
    std::string broken = member;
    // A gzip member ends with a 4-byte CRC and a 4-byte length, so the eighth byte from the end is
    // the first of the CRC. Flipping one bit there leaves the compressed data intact and makes
    // only the checksum disagree.
    broken[broken.size() - 8] = static_cast<char>(broken[broken.size() - 8] ^ 1);
    MemberScanner scanner(1024, 1024);
    std::size_t used = 0;
    EXPECT_EQ(scanner.feed(broken, used), MemberScanner::Status::Corrupt);
    EXPECT_EQ(scanner.error(), "incorrect data check");
}
