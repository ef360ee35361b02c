// The role server's requests, storage, allowlist, rate limit and command line, against the
// real process.

#include "server_fixture.h"

#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <thread>

namespace rolvane::test {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::string errorOf(const std::string &reply)
{
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    return json.is_object() && json.contains("error") && json["error"].is_string()
               ? json["error"].get<std::string>()
               : std::string();
}

using ServerTest = ServerFixture;

TEST_F(ServerTest, RoleListKeepsTheFileOrder)
{
    startServer();
    const auto reply = OrderedJson::parse(requestReply(port(), R"({"NetCode":1})"));
    std::vector<std::string> names;
    for (const auto &[name, metadata] : reply.at("payload").items()) {
        names.push_back(name);
        EXPECT_TRUE(metadata.is_object());
    }
    EXPECT_EQ(names, kRoles);
}

TEST_F(ServerTest, AssignmentIsStoredSurvivesRestartAndIsAudited)
{
    startServer();
    EXPECT_EQ(requestReply(port(), assignmentJson("7656@steam", "Admin")),
              R"({"payload":{"7656@steam":"Admin"}})");
    EXPECT_EQ(requestReply(port(), assignmentJson("7656@steam", "Builder")),
              R"({"payload":{"7656@steam":"Builder"}})");
    EXPECT_EQ(requestReply(port(), assignmentJson("99@Discord", "Warden")),
              R"({"payload":{"99@Discord":"Warden"}})");
    restartServer();

    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["user_id"], "7656@steam");
    EXPECT_EQ(rows[0]["role"], "Builder");
    EXPECT_EQ(rows[0]["from_address"], "127.0.0.1");
    EXPECT_EQ(rows[1]["user_id"], "99@Discord");
    EXPECT_EQ(rows[1]["role"], "Warden");

    // "None" removes the role, and the removal is audited too.
    EXPECT_EQ(requestReply(port(), assignmentJson("7656@steam", "None")),
              R"({"payload":{"7656@steam":"None"}})");
    const auto left = assignments();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["user_id"], "99@Discord");

    const auto log = audit();
    ASSERT_EQ(log.size(), 4u);
    const std::vector<std::tuple<std::string, nlohmann::json, nlohmann::json>> expected{
        {"7656@steam", nullptr, "Admin"},
        {"7656@steam", "Admin", "Builder"},
        {"99@Discord", nullptr, "Warden"},
        {"7656@steam", "Builder", nullptr},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]["user_id"], std::get<0>(expected[i]));
        EXPECT_EQ(log[i]["role_before"], std::get<1>(expected[i]));
        EXPECT_EQ(log[i]["role_after"], std::get<2>(expected[i]));
        EXPECT_EQ(log[i]["client_address"], "127.0.0.1");
        EXPECT_FALSE(log[i]["at"].get<std::string>().empty());
    }
}

TEST_F(ServerTest, SeveralEntriesApplyTogetherOrNotAtAll)
{
    startServer();
    EXPECT_EQ(requestReply(port(), R"({"NetCode":3,"payload":{"1@steam":"Admin","2@northwood":"Warden"}})"),
              R"({"payload":{"1@steam":"Admin","2@northwood":"Warden"}})");

    struct Case {
        const char *name;
        std::string request;
        std::string error; // a part of the expected error text
    };
    const std::vector<Case> cases{
        {"unknown role", assignmentJson("3@steam", "Overlord"), "unknown role \"Overlord\""},
        {"role in another case", assignmentJson("3@steam", "admin"), "unknown role \"admin\""},
        {"invalid user ID", assignmentJson("3@twitch", "Admin"), "invalid user ID \"3@twitch\""},
        {"two at signs", assignmentJson("3@x@steam", "Admin"), "invalid user ID"},
        {"valid entry then an invalid one", R"({"NetCode":3,"payload":{"1@steam":"None","bad":"Admin"}})",
         "invalid user ID \"bad\""},
        {"valid entry then an unknown role", R"({"NetCode":3,"payload":{"1@steam":"Builder","4@steam":"X"}})",
         "unknown role \"X\""},
        {"role that is not a string", R"({"NetCode":3,"payload":{"1@steam":3}})", "not a string"},
        {"no payload", R"({"NetCode":3})", "needs a \"payload\" object"},
        {"empty payload", R"({"NetCode":3,"payload":{}})", "assigns no role"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(errorOf(requestReply(port(), c.request)).find(c.error), std::string::npos);
    }
    // Nothing of the failed requests was applied or audited.
    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["role"], "Admin");
    EXPECT_EQ(audit().size(), 2u);
}

TEST_F(ServerTest, UserIdAndRoleWithQuotesAndBackslashesRoundTrip)
{
    std::ofstream(rolesPath) << "Quote \"Master\"\nBack\\slash\n";
    startServer();
    const std::string id = "a\"b\\c 名@STEAM";
    EXPECT_EQ(requestReply(port(), assignmentJson(id, "Quote \"Master\"")),
              nlohmann::ordered_json({{"payload", {{id, "Quote \"Master\""}}}}).dump());
    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["user_id"], id);
    EXPECT_EQ(rows[0]["role"], "Quote \"Master\"");
}

TEST_F(ServerTest, AddressOutsideTheAllowlistIsRefused)
{
    startServer({"--allow", "127.0.0.2/32"});
    EXPECT_EQ(requestReply(port(), R"({"NetCode":1})"), R"({"error":"address not allowed"})");
    EXPECT_EQ(requestReply(port(), assignmentJson("1@steam", "Admin")), R"({"error":"address not allowed"})");
    EXPECT_TRUE(assignments().empty());
}

TEST_F(ServerTest, AllowlistAdmitsItsRanges)
{
    startServer({"--allow", "10.0.0.0/8", "--allow", "127.0.0.0/24"});
    EXPECT_EQ(errorOf(requestReply(port(), R"({"NetCode":1})")), "");
}

TEST_F(ServerTest, RateLimitRefusesBurstsAndRecovers)
{
    startServer({"--rate", "1"});
    EXPECT_EQ(errorOf(requestReply(port(), R"({"NetCode":1})")), "");
    int refused = 0;
    for (int i = 0; i < 5; ++i)
        if (errorOf(requestReply(port(), R"({"NetCode":1})")).find("too many requests") != std::string::npos)
            ++refused;
    EXPECT_GE(refused, 1);
    // The bucket refills: a request is served again after a pause.
    bool served = false;
    for (int i = 0; i < 20 && !served; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        served = errorOf(requestReply(port(), R"({"NetCode":1})")).empty();
    }
    EXPECT_TRUE(served);
}

TEST_F(ServerTest, StopsCleanlyWithAnUnfinishedRequestOpen)
{
    startServer();
    RawClient idle(port());
    ASSERT_TRUE(idle.send(std::string("\x1f\x8b", 2)));
    EXPECT_EQ(requestReply(port(), R"({"NetCode":1})").rfind(R"({"payload":)", 0), 0u);
    EXPECT_EQ(server->terminate(), 0);
    server.reset();
    EXPECT_TRUE(idle.waitForClose());
    EXPECT_NE(serverLog().find("stopped"), std::string::npos);
}

TEST_F(ServerTest, LogsOneLinePerRequest)
{
    startServer();
    requestReply(port(), R"({"NetCode":1})");
    requestReply(port(), R"({"NetCode":7})");
    const std::string log = serverLog();
    EXPECT_NE(log.find("netcode=1 outcome=ok"), std::string::npos) << log;
    EXPECT_NE(log.find("netcode=7 outcome=error"), std::string::npos) << log;
}

TEST(ServerCommandLine, HelpDocumentsEveryFlag)
{
    const auto run = runServerTool({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char *flag : {"--listen", "--db", "--roles", "--allow", "--rate", "--idle-timeout", "--linger",
                             "--max-request-bytes", "--max-content-bytes", "assignments", "audit"})
        EXPECT_NE(run.out.find(flag), std::string::npos) << flag;
}

TEST(ServerCommandLine, BadFlagsAndFilesAreRefusedWithAReason)
{
    char pattern[] = "/tmp/rolvane-server-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::ofstream(dir + "/none.txt") << "Admin\nNone\n";
    std::ofstream(dir + "/twice.txt") << "Admin\nAdmin\n";
    std::ofstream(dir + "/empty.txt") << "\n  \n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--listen", "localhost"}, 2, "ADDRESS:PORT"},
        {{"--listen", "127.0.0.1:70000"}, 2, "not a port number"},
        {{"--allow", "10.0.0.0/33"}, 2, "prefix length"},
        {{"--rate", "fast"}, 2, "--rate"},
        {{"--idle-timeout", "0"}, 2, "--idle-timeout"},
        {{"--frobnicate", "1"}, 2, "unknown flag"},
        {{"--db"}, 2, "needs a value"},
        {{"--roles", dir + "/missing.txt", "--db", dir + "/a.db"}, 1, "cannot read the roles file"},
        {{"--roles", dir + "/none.txt", "--db", dir + "/a.db"}, 1, "reserved"},
        {{"--roles", dir + "/twice.txt", "--db", dir + "/a.db"}, 1, "listed twice"},
        {{"--roles", dir + "/empty.txt", "--db", dir + "/a.db"}, 1, "no roles"},
        {{"assignments", "--db", dir + "/missing.db"}, 1, "no database"},
        {{"audit", "--db", dir + "/none.txt"}, 1, "database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto run = runServerTool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
} // namespace rolvane::test

namespace rolvane::test {
namespace {

// Runs one fixed statement on the database with the SQLite C API; its error text, or "".
std::string sqlOn(const std::string &dbPath, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    char *error = nullptr;
    sqlite3_exec(db, sql, nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    return message;
}

using StoreTest = ServerFixture;

TEST_F(StoreTest, AuditLogIsAppendOnly)
{
    startServer();
    ASSERT_EQ(requestReply(port(), assignmentJson("1@steam", "Admin")), R"({"payload":{"1@steam":"Admin"}})");
    EXPECT_NE(sqlOn(dbPath, "UPDATE audit SET role_after = 'Warden'").find("append-only"), std::string::npos);
    EXPECT_NE(sqlOn(dbPath, "DELETE FROM audit").find("append-only"), std::string::npos);
    EXPECT_EQ(audit().size(), 1u);
}

TEST_F(StoreTest, RefusesADatabaseOfANewerSchema)
{
    ASSERT_EQ(sqlOn(dbPath, "PRAGMA user_version = 2"), "");
    const auto run = runServerTool({"--listen", "127.0.0.1:0", "--db", dbPath});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("schema version 2 is newer"), std::string::npos) << run.err;
}

} // namespace
} // namespace rolvane::test
