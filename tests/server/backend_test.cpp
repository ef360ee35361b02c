// The tool's own client, Backend, against the real server process.

#include "backend/backend.h"
#include "server_fixture.h"
#include "task_queue.h"
#include "wire/replies.h"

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
