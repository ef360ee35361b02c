// Malformed and hostile requests from a raw client: each gets its clear error (or the idle
// time-out), and the server goes on serving everyone else.

#include "server_fixture.h"
#include "wire/gzip_member.h"

#include <random>
#include <thread>

namespace rolvane::test {
namespace {

// One row of the table: the bytes to send, what the client does with its sending side afterwards,
// and the outcome to expect. The test treats HalfClose and HalfCloseEmpty alike; an empty error,
// not the enum value, selects the check for a close without a reply.
struct BadRequest {
    const char *name;
    std::string bytes;
    enum Then { Wait, HalfClose, HalfCloseEmpty } then;
    std::string error; // part of the expected error; empty: the server closes without a reply
};

// Flips bits in the first byte of the gzip trailer's CRC-32, leaving the compressed data and the
// length field intact, so only the checksum can fail. The member must hold at least 8 bytes, or
// the index wraps around.
std::string withBrokenCrc(std::string member)
{
    member[member.size() - 8] = static_cast<char>(member[member.size() - 8] ^ 0x5a);
    return member;
}

// Text that gzip cannot shrink much: a random hex digit carries 4 bits, so 300000 of them still
// take about 150000 bytes compressed. That is over the 65536-byte request limit, while the
// unpacked text stays below the 1048576-byte content limit.
std::string randomHex(std::size_t size)
{
    // The fixed seed gives the same request in every run.
    std::mt19937 random(7);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size, '0');
    for (auto &c : text)
        c = kDigits[random() % 16];
    return text;
}

// Numbers the user IDs from 0, so no key repeats and 1001 entries stay 1001 however duplicates are
// handled. At about 20 bytes each they come to some 20 KB, far below the size limits, so the entry
// count is what gets refused.
std::string manyEntries(int count)
{
    std::string json = R"({"NetCode":3,"payload":{)";
    for (int i = 0; i < count; ++i)
        json += (i ? "," : "") + std::string("\"") + std::to_string(i) + "@steam\":\"Admin\"";
    return json + "}}";
}

std::vector<BadRequest> badRequests()
{
    const std::string good = encodeGzipMember(R"({"NetCode":1})");
    // Each oversized row must trip only its own limit: 16 MiB of spaces compresses to a few tens
    // of kilobytes at most, so it passes the request limit and fails on content size. In the DEL
    // row the literal is split after \x7f, because the b that follows would otherwise be read as
    // part of the hex escape.
    return {
        {"not gzip", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", BadRequest::Wait, "not a valid gzip member"},
        {"bad CRC", withBrokenCrc(good), BadRequest::Wait, "not a valid gzip member: incorrect data check"},
        {"gzip bomb", encodeGzipMember(std::string(16 * 1024 * 1024, ' ')), BadRequest::Wait,
         "content is larger than 1048576 bytes"},
        {"not UTF-8", encodeGzipMember("{\"NetCode\":1,\"x\":\"\xff\xfe\"}"), BadRequest::Wait,
         "not valid UTF-8"},
        {"overlong UTF-8", encodeGzipMember("{\"NetCode\":1,\"x\":\"\xc0\xaf\"}"), BadRequest::Wait,
         "not valid UTF-8"},
        {"not JSON", encodeGzipMember("{NetCode:1"), BadRequest::Wait, "not JSON"},
        {"trailing garbage", encodeGzipMember(R"({"NetCode":1} x)"), BadRequest::Wait, "not JSON"},
        {"NUL after the JSON text", encodeGzipMember(std::string(R"({"NetCode":1})") + '\0' + "garbage"),
         BadRequest::Wait, "not JSON"},
        {"leading zero", encodeGzipMember(R"({"NetCode":01})"), BadRequest::Wait, "not JSON"},
        // Both stores refuse a control character in a user ID with the same answer.
        {"NUL in a user ID", encodeGzipMember(R"({"NetCode":3,"payload":{"a\u0000b@steam":"Admin"}})"),
         BadRequest::Wait, "could not be stored: the user ID holds a control character"},
        {"line feed in a user ID", encodeGzipMember(R"({"NetCode":3,"payload":{"a\nb@steam":"Admin"}})"),
         BadRequest::Wait, "could not be stored: the user ID holds a control character"},
        {"DEL in a user ID",
         encodeGzipMember("{\"NetCode\":3,\"payload\":{\"a\x7f"
                          "b@steam\":\"Admin\"}}"),
         BadRequest::Wait, "could not be stored: the user ID holds a control character"},
        {"array", encodeGzipMember("[1,2,3]"), BadRequest::Wait, "JSON array, not an object"},
        {"deeply nested array", encodeGzipMember(std::string(200000, '[') + std::string(200000, ']')),
         BadRequest::Wait, "JSON array, not an object"},
        {"missing NetCode", encodeGzipMember(R"({"payload":{}})"), BadRequest::Wait, "no \"NetCode\""},
        {"string NetCode", encodeGzipMember(R"({"NetCode":"1"})"), BadRequest::Wait,
         "string, not an integer"},
        {"real NetCode", encodeGzipMember(R"({"NetCode":1.5})"), BadRequest::Wait, "number, not an integer"},
        {"unknown NetCode", encodeGzipMember(R"({"NetCode":2})"), BadRequest::Wait, "unknown \"NetCode\" 2"},
        {"payload of wrong type", encodeGzipMember(R"({"NetCode":3,"payload":["1@steam","Admin"]})"),
         BadRequest::Wait, "\"payload\" is a JSON array"},
        {"huge payload",
         encodeGzipMember(R"({"NetCode":3,"payload":{")" + randomHex(300000) + R"(@steam":"Admin"}})"),
         BadRequest::Wait, "the request is larger than 65536 bytes"},
        {"too many entries", encodeGzipMember(manyEntries(1001)), BadRequest::Wait, "more than 1000"},
        {"half a member then silence", good.substr(0, good.size() / 2), BadRequest::Wait,
         "no complete request within 1 seconds"},
        {"half a member then half-close", good.substr(0, good.size() / 2), BadRequest::HalfClose,
         "ended before its gzip member was complete"},
        {"nothing then half-close", "", BadRequest::HalfCloseEmpty, ""},
    };
}

class BadRequestTest : public ServerFixture {};

TEST_F(BadRequestTest, EachGetsItsErrorAndTheServerGoesOn)
{
    // The silent half member is answered only once this time-out passes, and its expected text
    // names the 1 second set here.
    startServer({"--idle-timeout", "1"});
    for (const auto &bad : badRequests()) {
        SCOPED_TRACE(bad.name);
        {
            // The inner scope ends this connection before the follow-up request below.
            RawClient client(port());
            client.send(bad.bytes);
            if (bad.then != BadRequest::Wait)
                client.halfClose();
            const RawReply reply = client.readReply();
            ASSERT_FALSE(reply.timedOut);
            if (bad.error.empty()) {
                EXPECT_TRUE(reply.closed);
            } else {
                ASSERT_TRUE(reply.member);
                const auto json = nlohmann::json::parse(reply.text);
                ASSERT_TRUE(json.contains("error")) << reply.text;
                EXPECT_NE(json["error"].get<std::string>().find(bad.error), std::string::npos) << reply.text;
                // With the reply read, ending the client's side lets the server finish the
                // connection too.
                client.halfClose();
                EXPECT_TRUE(client.waitForClose());
            }
        }
        // A rfind from position 0 that returns 0 means "starts with": after each bad request, a
        // fresh connection must still get the role list.
        EXPECT_EQ(requestReply(port(), R"({"NetCode":1})").rfind(R"({"payload":{"Warden")", 0), 0u);
    }
    // Several rows are assignments with a valid role, so this shows that none was stored even in
    // part.
    EXPECT_TRUE(assignments().empty());
}

// Sends one byte per write, with pauses so that the server tends to see many small reads. The
// client doesn't half-close before reading: the end of the gzip member alone completes the
// request.
TEST_F(BadRequestTest, RequestSplitIntoManyWritesIsStillRead)
{
    startServer();
    const std::string member = encodeGzipMember(assignmentJson("5@steam", "Admin"));
    RawClient client(port());
    for (char byte : member) {
        ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const RawReply reply = client.readReply();
    ASSERT_TRUE(reply.member);
    EXPECT_EQ(reply.text, R"({"payload":{"5@steam":"Admin"}})");
}

// The client keeps its sending side open after the reply, so the close it waits for has to come
// from the server, here with a linger of half a second.
TEST_F(BadRequestTest, ServerClosesWhenTheClientNeverHalfCloses)
{
    startServer({"--linger", "0.5"});
    RawClient client(port());
    client.send(encodeGzipMember(R"({"NetCode":1})"));
    ASSERT_TRUE(client.readReply().member);
    EXPECT_TRUE(client.waitForClose());
}

} // namespace
} // namespace rolvane::test
