// A PostgreSQL password in --db, in each spelling libpq accepts, never reaches a log line, an error,
// a reply or a file name. Against SQLite's build: servers that cannot reach their database and the
// read-only subcommands; against the cluster: a running server that loses its database.

#include "server_fixture.h"

#include <filesystem>
#include <thread>

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;

// What must not appear anywhere: the password as given, and its pieces that are telling alone.
struct SecretCase {
    const char *name;
    std::string db;
    std::vector<std::string> secret;
};

#ifndef ROLVANE_TEST_POSTGRES

// Port 1 on loopback refuses at once: each server fails at its first connect.
std::vector<SecretCase> secretCases()
{
    const std::string at = "127.0.0.1:1";
    return {
        {"URI with a ? in the password", "postgresql://u:pa?ss1@" + at + "/db", {"pa?ss1", "ss1"}},
        {"URI with a # in the password", "postgresql://u:pa#ss2@" + at + "/db", {"pa#ss2", "ss2"}},
        {"URI with a percent-encoded password", "postgresql://u:pa%73s3@" + at + "/db", {"pa%73s3", "pass3"}},
        {"URI with the password as a parameter",
         "postgresql://u@" + at + "/db?password=hunter4",
         {"hunter4"}},
        {"URI with a percent-encoded key", "postgresql://u@" + at + "/db?pass%77ord=hunter5", {"hunter5"}},
        {"URI with an invalid escape", "postgresql://u:pa%zzss6@" + at + "/db", {"pa%zzss6", "zzss6"}},
        {"URI with an unencoded @", "postgresql://u:p@ss7:x@" + at + "/db", {"ss7:x"}},
        {"key=value", "host=127.0.0.1 port=1 dbname=db user=u password=hunter8", {"hunter8"}},
        {"key=value, quoted", "host=127.0.0.1 port=1 password='hun ter9'", {"hun ter9", "ter9"}},
        {"key=value, invalid", "host=127.0.0.1 password=hunter10 bogus10", {"hunter10", "bogus10"}},
        {"key=value, unclosed quote", "host=127.0.0.1 password='hunter11", {"hunter11"}},
    };
}

TEST(SecretsTest, NoPasswordInLogsErrorsOrFileNames)
{
    for (const auto &c : secretCases()) {
        SCOPED_TRACE(c.name);
        std::vector<ToolRun> runs;
        runs.push_back(runServerTool({"--listen", "127.0.0.1:0", "--db", c.db}));
        runs.push_back(runServerTool({"assignments", "--db", c.db}));
        runs.push_back(runServerTool({"audit", "--db", c.db}));
        for (const auto &run : runs) {
            EXPECT_NE(run.status, 0);
            EXPECT_FALSE(run.err.empty());
            for (const auto &secret : c.secret) {
                EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
                EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
            }
        }
        // Never taken as a SQLite file name.
        EXPECT_FALSE(std::filesystem::exists(c.db));
    }
    const auto help = runServerTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("PASSWORD"), std::string::npos);
    EXPECT_EQ(help.out.find("password="), std::string::npos);
}

#else

// A server with a password in its connection string (the cluster trusts loopback, so libpq never
// sends it), its database taken away under it and given back.
class SecretsTest : public ServerFixture {};

TEST_F(SecretsTest, NoPasswordInTheLogOrRepliesOfARunningServer)
{
    const std::string plain = dbPath;
    const std::string name = plain.substr(plain.rfind('/') + 1);
    const std::string admin = plain.substr(0, plain.rfind('/')) + "/postgres";
    for (const std::string &db : {plain + "?pass%77ord=hunter12", plain + "?password=hunter12"}) {
        SCOPED_TRACE(db);
        dbPath = db;
        startServer();
        EXPECT_EQ(requestReply(port(), assignmentJson("1@steam", "Admin")),
                  R"({"payload":{"1@steam":"Admin"}})");
        // The database goes away: the replies and the reconnect attempts' log lines.
        ASSERT_EQ(pgSql(admin, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS false"), "");
        ASSERT_EQ(pgSql(admin, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                   name + "'"),
                  "");
        std::vector<std::string> replies;
        for (int i = 0; i < 3; ++i) {
            replies.push_back(requestReply(port(), assignmentJson("2@steam", "Admin")));
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_EQ(pgSql(admin, "ALTER DATABASE " + name + " ALLOW_CONNECTIONS true"), "");
        ASSERT_EQ(server->terminate(), 0);
        server.reset();
        for (const auto &reply : replies) {
            EXPECT_NE(reply.find("error"), std::string::npos) << reply;
            EXPECT_EQ(reply.find("hunter12"), std::string::npos) << reply;
        }
        const std::string log = serverLog();
        EXPECT_NE(log.find("db=\"host=127.0.0.1"), std::string::npos) << log;
        EXPECT_EQ(log.find("hunter12"), std::string::npos) << log;
        // The second start finds the schema: libpq's notice is a log line of the server's own.
        EXPECT_EQ(log.find("\nNOTICE:"), std::string::npos) << log;
    }
    EXPECT_NE(serverLog().find(
                  "database notice level=\"NOTICE\" text=\"relation \\\"rolvane_schema\\\" already exists, "
                  "skipping\""),
              std::string::npos)
        << serverLog();
    dbPath = plain;
}

#endif

} // namespace
} // namespace rolvane::test
