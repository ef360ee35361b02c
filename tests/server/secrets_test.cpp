// A PostgreSQL password in --db, in each spelling libpq accepts, never reaches a log line, an error,
// a reply or a file name. Against SQLite's build: servers that cannot reach their database and the
// read-only subcommands; against the cluster: a running server that loses its database.

#include "server_fixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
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
        {"URI with an unencoded @ before a host", "postgresql://u:p@ss12@" + at + "/db", {"ss12"}},
        {"URI with an unencoded @ and a /", "postgresql://u:p@ss/word13@" + at + "/db", {"word13", "ss/"}},
        {"URI with two unencoded @", "postgresql://u:p@s@s14@" + at + "/db", {"s@s14", "s14"}},
        {"URI with two unencoded @ and parameters",
         "postgresql://u:p@s@s15@" + at + "/db?sslmode=disable",
         {"s@s15", "s15"}},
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
    // Arguments that may hold a password, given where the server expects none: the error names the
    // mistake without repeating them.
    const std::vector<std::pair<std::vector<std::string>, std::string>> misplaced{
        {{"postgresql://u:hunter16@127.0.0.1:1/db"}, "hunter16"},
        {{"--listen", "127.0.0.1:0", "postgresql://u:hunter17@127.0.0.1:1/db"}, "hunter17"},
        {{"--db", "x.db", "password=hunter18", "y"}, "hunter18"},
        {{"password=hunter19"}, "hunter19"},
        {{"--password=hunter20"}, "hunter20"},
        {{"--rate", "host=h password=hunter21"}, "hunter21"},
        {{"--listen", "u:hunter22@127.0.0.1:5"}, "hunter22"},
        {{"--db-file", "postgresql://u:hunter23@127.0.0.1:1/db"}, "hunter23"},
        {{"audit", "--db", "x.db", "--frobnicate", "pass%77ord=hunter24"}, "hunter24"},
    };
    for (const auto &[args, secret] : misplaced) {
        SCOPED_TRACE(secret);
        const auto run = runServerTool(args);
        EXPECT_NE(run.status, 0);
        EXPECT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    }
    const auto help = runServerTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("PASSWORD"), std::string::npos);
    EXPECT_EQ(help.out.find("password="), std::string::npos);
}

// The connection string from a file only its owner may read, or from the environment: used as
// given, never shown.
TEST(SecretsTest, DatabaseFromAFileOrTheEnvironment)
{
    char pattern[] = "/tmp/rolvane-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string file = dir + "/db";
    const auto write = [&](const std::string &text, std::filesystem::perms perms) {
        std::ofstream(file, std::ios::trunc) << text;
        std::filesystem::permissions(file, perms);
    };
    using P = std::filesystem::perms;
    const std::string uri = "postgresql://u:hunter25@127.0.0.1:1/db";
    struct FileCase {
        const char *name;
        std::string text;
        P perms;
        std::string says; // in the error
    };
    const std::vector<FileCase> cases{
        {"readable by others", uri + "\n", P::owner_read | P::owner_write | P::group_read | P::others_read,
         "chmod 600"},
        {"writable by the group", uri, P::owner_read | P::owner_write | P::group_write, "chmod 600"},
        {"two lines", uri + "\nsecond", P::owner_read | P::owner_write, "one line"},
        {"empty", "\n", P::owner_read, "one line"},
        // Taken: the server tries the database it names (port 1 refuses).
        {"the owner's alone", uri + "\n", P::owner_read, "port=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text, c.perms);
        const auto run = runServerTool({"--listen", "127.0.0.1:0", "--db-file", file});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("hunter25"), std::string::npos) << run.err;
    }
    // The last of --db and --db-file counts, as a flag added to a service's own does.
    EXPECT_NE(runServerTool({"assignments", "--db", dir + "/given.db", "--db-file", file}).err.find("port=1"),
              std::string::npos);
    EXPECT_EQ(runServerTool({"assignments", "--db-file", file, "--db", dir + "/given.db"}).err.find("port=1"),
              std::string::npos);

    ::setenv("ROLVANE_DB", "postgresql://u:hunter26@127.0.0.1:1/db", 1);
    const auto fromEnvironment = runServerTool({"assignments"});
    // --db wins over the environment.
    const auto overridden = runServerTool({"assignments", "--db", dir + "/given.db"});
    ::unsetenv("ROLVANE_DB");
    EXPECT_NE(fromEnvironment.status, 0);
    EXPECT_NE(fromEnvironment.err.find("port=1"), std::string::npos) << fromEnvironment.err;
    EXPECT_EQ(fromEnvironment.err.find("hunter26"), std::string::npos) << fromEnvironment.err;
    EXPECT_EQ(overridden.err.find("port=1"), std::string::npos) << overridden.err;
    std::filesystem::remove_all(dir);
}

#else

// A server started with a password in --db: from then on, what ps shows of its arguments holds
// none of it, and its log says how to give it without the command line.
TEST(SecretArgumentsTest, APasswordInTheArgumentsIsHiddenOnceTheServerRuns)
{
    char pattern[] = "/tmp/rolvane-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string db = createPgDatabase(pgBaseUri(pgClusterDir()));
    // The cluster trusts loopback: libpq never sends the password.
    const std::string withPassword = "postgresql://rolvane:hunter27@" + db.substr(db.find('@') + 1);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", withPassword},
          std::vector<std::string>{"--listen", "127.0.0.1:0", "--db=" + withPassword}}) {
        SCOPED_TRACE(args.back());
        ServerProcess server(args, dir + "/log");
        std::ifstream in("/proc/" + std::to_string(server.pid()) + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(cmdline.find("--listen"), std::string::npos);
        EXPECT_EQ(cmdline.find("hunter27"), std::string::npos) << cmdline;
        EXPECT_EQ(requestReply(server.port(), assignmentJson("1@steam", "Admin")),
                  R"({"payload":{"1@steam":"Admin"}})");
        EXPECT_EQ(server.terminate(), 0);
    }
    std::ifstream in(dir + "/log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("hidden from the process's arguments"), std::string::npos) << log;
    EXPECT_NE(log.find("--db-file"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter27"), std::string::npos) << log;
    dropPgDatabase(db);
    std::filesystem::remove_all(dir);
}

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
