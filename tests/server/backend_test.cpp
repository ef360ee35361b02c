// The tool's own client, Backend, against the real server process.

#include "backend/backend.h"
#include "server_fixture.h"
#include "task_queue.h"
#include "wire/limits.h"
#include "wire/replies.h"
#include "wire/utf8.h"

#include <fstream>

#include <optional>

namespace rolvane::test {
namespace {

class BackendTest : public ServerFixture {
protected:
    // Runs the handed-back tasks until the callback has been called, or a generous time has passed.
    std::optional<std::string> await(const std::function<void(ReplyCallback)> &start)
    {
        std::optional<std::string> reply;
        start([&](const std::string &text) { reply = text; });
        queue.runUntil([&] { return reply.has_value(); }, std::chrono::seconds(20));
        return reply;
    }
    Backend client()
    {
        return Backend("127.0.0.1", port(), queue.executor(), [](const std::string &) {});
    }

    TaskQueue queue;
};

TEST_F(BackendTest, GetsTheRoleListAndAppliesAnAssignment)
{
    startServer();
    Backend backend = client();

    const auto roles = await([&](ReplyCallback done) { backend.getRoles(std::move(done)); });
    ASSERT_TRUE(roles);
    const auto parsed = parseRoleListReply(*roles);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_FALSE(parsed->isError);
    EXPECT_EQ(parsed->roles, kRoles);

    const auto applied = await([&](ReplyCallback done) {
        backend.applyChanges({{"42@Northwood", "Builder"}}, std::move(done));
    });
    ASSERT_TRUE(applied);
    EXPECT_EQ(assignmentReplyError(*applied), std::nullopt);
    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["user_id"], "42@northwood") << "stored with the provider lower-cased";
    EXPECT_EQ(rows[0]["role"], "Builder");

    const auto removed = await([&](ReplyCallback done) {
        backend.applyChanges({{"42@Northwood", "None"}}, std::move(done));
    });
    ASSERT_TRUE(removed);
    EXPECT_TRUE(assignments().empty());
}

// The largest roles file the server takes reaches the tool whole: as many roles as it lists,
// each name as long as it shows, and the names that cost the reply the most bytes (control
// characters, each written \u00XX), so the reply is the largest the limits allow and still
// within the tool's cap.
TEST_F(BackendTest, TheLargestRolesFileTheServerTakesIsShownInFull)
{
    const std::string emoji = "\xf0\x9f\x98\x80";
    std::string fiftyEmoji, hundredAccents;
    for (int i = 0; i < 50; ++i)
        fiftyEmoji += emoji;
    for (int i = 0; i < 100; ++i)
        hundredAccents += "\xc3\xa9";
    std::vector<std::string> names{std::string(kMaxRoleNameUtf16Units, 'W'), fiftyEmoji, hundredAccents,
                                   std::string(kMaxRoleNameUtf16Units - 2, 'a') + emoji};
    // Control characters that a line keeps (no tab, line feed or carriage return, which the file
    // format trims or splits on), three of them at the end to tell the names apart.
    std::string controls;
    for (char c = 1; c < 0x20; ++c)
        if (c != '\t' && c != '\n' && c != '\r')
            controls += c;
    for (std::size_t i = 0; names.size() < kMaxListedRoles; ++i) {
        std::string name(kMaxRoleNameUtf16Units - 3, '\x01');
        for (std::size_t digit = i, k = 0; k < 3; ++k, digit /= controls.size())
            name += controls[digit % controls.size()];
        names.push_back(name);
    }
    {
        std::ofstream file(rolesPath, std::ios::binary | std::ios::trunc);
        for (const auto &name : names)
            file << name << "\n";
    }
    startServer();
    Backend backend = client();
    const auto reply = await([&](ReplyCallback done) { backend.getRoles(std::move(done)); });
    ASSERT_TRUE(reply);
    // Nearly two thirds of the cap: the three limits agree with room to spare.
    EXPECT_GT(reply->size(), kMaxReplyMemberSize / 2);
    const auto parsed = parseRoleListReply(*reply, {kMaxListedRoles, kMaxRoleNameUtf16Units});
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_FALSE(parsed->isError) << parsed->error;
    EXPECT_EQ(parsed->tooLong, 0u);
    EXPECT_EQ(parsed->pastLimit, 0u);
    EXPECT_EQ(parsed->roles, names);
    for (const auto &name : names)
        ASSERT_EQ(utf16Length(name), kMaxRoleNameUtf16Units);
}

TEST_F(BackendTest, ErrorsReachTheCallback)
{
    startServer();
    Backend backend = client();
    const auto unknown = await([&](ReplyCallback done) {
        backend.applyChanges({{"1@steam", "Overlord"}}, std::move(done));
    });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(assignmentReplyError(*unknown), std::optional<std::string>(R"(unknown role "Overlord")"));
    const auto invalid = await([&](ReplyCallback done) {
        backend.applyChanges({{"1@myspace", "Admin"}}, std::move(done));
    });
    ASSERT_TRUE(invalid);
    ASSERT_TRUE(assignmentReplyError(*invalid));
    EXPECT_NE(assignmentReplyError(*invalid)->find("invalid user ID"), std::string::npos);
}

TEST_F(BackendTest, DisallowedAddressGetsTheRefusal)
{
    startServer({"--allow", "127.0.0.2/32"});
    Backend backend = client();
    const auto roles = await([&](ReplyCallback done) { backend.getRoles(std::move(done)); });
    ASSERT_TRUE(roles);
    const auto parsed = parseRoleListReply(*roles);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isError);
    EXPECT_EQ(parsed->error, "address not allowed");
}

} // namespace
} // namespace rolvane::test
