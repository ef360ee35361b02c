// The tool's own client, Backend, against the real server process.

#include "backend/backend.h"
#include "server_fixture.h"
#include "wire/replies.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <optional>

namespace rolvane::test {
namespace {

// Runs the event loop until the callback has been called, or a generous time has passed.
std::optional<std::string> await(const std::function<void(ReplyCallback)> &start)
{
    std::optional<std::string> reply;
    start([&](const QString &text) { reply = text.toStdString(); });
    QDeadlineTimer deadline(20000);
    while (!reply && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return reply;
}

class BackendTest : public ServerFixture {};

TEST_F(BackendTest, GetsTheRoleListAndAppliesAnAssignment)
{
    startServer();
    Backend backend(QStringLiteral("127.0.0.1"), port());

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
    EXPECT_EQ(rows[0]["user_id"], "42@Northwood");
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
    Backend backend(QStringLiteral("127.0.0.1"), port());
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
    Backend backend(QStringLiteral("127.0.0.1"), port());
    const auto roles = await([&](ReplyCallback done) { backend.getRoles(std::move(done)); });
    ASSERT_TRUE(roles);
    const auto parsed = parseRoleListReply(*roles);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isError);
    EXPECT_EQ(parsed->error, "address not allowed");
}

} // namespace
} // namespace rolvane::test
