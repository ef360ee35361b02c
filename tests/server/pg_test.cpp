// PostgreSQL as the store that several role servers share: real server processes against the
// throwaway cluster.

#include "server_fixture.h"
#include "wire/requests.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <libpq-fe.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace rolvane::test {
namespace {

std::string okReply(const Assignment &assignment)
{
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    for (const auto &[user, role] : assignment)
        payload[user] = role;
    return nlohmann::ordered_json{{"payload", payload}}.dump();
}

class PgStoreTest : public ServerFixture {
protected:
    // Another server on the same database, its stderr in the same log.
    std::unique_ptr<ServerProcess> startPeer(const std::string &name)
    {
        return std::make_unique<ServerProcess>(std::vector<std::string>{"--listen", "127.0.0.1:0", "--db",
                                                                        dbPath, "--roles", rolesPath,
                                                                        "--name", name, "--rate", "0"},
                                               logPath);
    }
    void TearDown() override
    {
        if (peer) {
            EXPECT_EQ(peer->terminate(), 0);
        }
        ServerFixture::TearDown();
    }
    std::unique_ptr<ServerProcess> peer;
};

TEST_F(PgStoreTest, TwoServersShareOneListAndOneAuditLog)
{
    // Both start at once on an empty database: one creates the schema, the other waits for it.
    std::thread second([&] { peer = startPeer("beta"); });
    startServer({"--name", "alpha"});
    second.join();
    ASSERT_TRUE(peer);

    ASSERT_EQ(requestReply(port(), assignmentJson("7656@Steam", "Admin")),
              R"({"payload":{"7656@Steam":"Admin"}})");
    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["user_id"], "7656@steam");
    EXPECT_EQ(rows[0]["role"], "Admin");

    // The grant made through alpha is what beta replaces, and beta's revocation reaches alpha's store.
    ASSERT_EQ(requestReply(peer->port(), assignmentJson("7656@steam", "None")),
              R"({"payload":{"7656@steam":"None"}})");
    EXPECT_TRUE(assignments().empty());
    ASSERT_EQ(requestReply(port(), assignmentJson("7656@steam", "Builder")),
              R"({"payload":{"7656@steam":"Builder"}})");

    auto log = audit();
    ASSERT_EQ(log.size(), 3u);
    const std::vector<std::tuple<std::string, nlohmann::json, nlohmann::json>> expected{
        {"alpha", nullptr, "Admin"}, {"beta", "Admin", nullptr}, {"alpha", nullptr, "Builder"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]["server"], std::get<0>(expected[i]));
        EXPECT_EQ(log[i]["user_id"], "7656@steam");
        EXPECT_EQ(log[i]["role_before"], std::get<1>(expected[i]));
        EXPECT_EQ(log[i]["role_after"], std::get<2>(expected[i]));
        EXPECT_EQ(log[i]["client_address"], "127.0.0.1");
    }

    // The batch reaches the database as array literals: IDs with their quoting characters arrive as
    // they were sent. PostgreSQL text cannot hold NUL, so such an ID is refused alone.
    const Assignment odd{{R"(q"uo\te {a,b} NULL@steam)", "Warden"}, {"NULL@steam", "Admin"}};
    ASSERT_EQ(requestReply(peer->port(), assignmentRequestText(odd)), okReply(odd));
    const auto oddRows = assignments();
    ASSERT_EQ(oddRows.size(), 3u);
    EXPECT_EQ(oddRows[0]["user_id"], "7656@steam");
    EXPECT_EQ(oddRows[1]["user_id"], "NULL@steam");
    EXPECT_EQ(oddRows[1]["role"], "Admin");
    EXPECT_EQ(oddRows[2]["user_id"], R"(q"uo\te {a,b} NULL@steam)");
    EXPECT_EQ(oddRows[2]["role"], "Warden");
    const auto nulReply =
        requestReply(port(), assignmentRequestText({{std::string("a\0b@steam", 9), "Admin"}}));
    EXPECT_NE(errorOf(nulReply).find("the user ID holds a control character"), std::string::npos) << nulReply;
    EXPECT_EQ(assignments().size(), 3u);

    // The audit log is append-only in the database itself, whoever connects.
    for (const char *sql :
         {"UPDATE audit SET role_after = 'Warden'", "DELETE FROM audit", "TRUNCATE audit"}) {
        SCOPED_TRACE(sql);
        EXPECT_NE(pgSql(dbPath, sql).find("append-only"), std::string::npos);
    }
    EXPECT_EQ(audit().size(), 5u);
}

// Both servers change the same users at the same moment, round after round: every request
// succeeds, each audit row's "before" is the role the row before it left (no lost update), and
// the stored role is the last one in the log.
TEST_F(PgStoreTest, ConcurrentChangesFromTwoServersFormOneChain)
{
    struct Case {
        const char *name;
        std::vector<std::string> users; // alpha changes them in this order, beta in the reverse
        std::vector<std::string> alphaRoles, betaRoles;
    };
    const std::vector<Case> cases{
        {"both grant", {"1@steam"}, {"Admin", "Warden"}, {"Builder", "Warden"}},
        {"grant against revoke", {"2@steam"}, {"Admin", "Builder"}, {"None"}},
        // Long enough for both transactions to hold rows the other wants: deadlocks, which the
        // store retries.
        {"eight users locked in opposite orders",
         {"3@steam", "4@steam", "5@steam", "6@steam", "7@steam", "8@steam", "9@steam", "10@steam"},
         {"Admin", "None"},
         {"Builder", "Warden"}},
    };
    constexpr int kRounds = 25;
    constexpr int kClientsPerServer = 3;
    startServer({"--name", "alpha", "--rate", "0"});
    peer = startPeer("beta");

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> failures{0};
        for (int round = 0; round < kRounds; ++round) {
            std::mutex mutex;
            std::condition_variable go;
            int ready = 0;
            std::vector<std::thread> clients;
            for (int side = 0; side < 2; ++side) {
                for (int i = 0; i < kClientsPerServer; ++i) {
                    const auto &roles = side == 0 ? c.alphaRoles : c.betaRoles;
                    Assignment assignment;
                    for (const auto &user : c.users)
                        assignment.push_back(
                            {user, roles[static_cast<std::size_t>(round + i) % roles.size()]});
                    if (side == 1)
                        std::reverse(assignment.begin(), assignment.end());
                    const std::uint16_t target = side == 0 ? port() : peer->port();
                    clients.emplace_back([&, assignment, target] {
                        {
                            // All requests leave together, so the two servers' commits overlap.
                            std::unique_lock lock(mutex);
                            ++ready;
                            go.notify_all();
                            go.wait(lock, [&] { return ready == 2 * kClientsPerServer; });
                        }
                        const auto reply = requestReply(target, assignmentRequestText(assignment));
                        if (reply != okReply(assignment)) {
                            ++failures;
                            ADD_FAILURE() << "not acknowledged: " << reply;
                        }
                    });
                }
            }
            for (auto &client : clients)
                client.join();
        }
        ASSERT_EQ(failures, 0);

        std::map<std::string, nlohmann::json> stored;
        for (const auto &row : assignments())
            stored[row["user_id"].get<std::string>()] = row["role"];
        const auto log = audit();
        for (const auto &user : c.users) {
            SCOPED_TRACE(user);
            nlohmann::json previous = nullptr;
            int changes = 0;
            std::set<std::string> servers;
            for (const auto &row : log) {
                if (row["user_id"] != user)
                    continue;
                EXPECT_EQ(row["role_before"], previous) << "audit row " << row["id"] << " lost an update";
                previous = row["role_after"];
                servers.insert(row["server"].get<std::string>());
                ++changes;
            }
            EXPECT_EQ(changes, kRounds * 2 * kClientsPerServer);
            EXPECT_EQ(servers, (std::set<std::string>{"alpha", "beta"}));
            EXPECT_EQ(stored.count(user) ? stored[user] : nlohmann::json(nullptr), previous)
                << "the stored role is the last commit's";
        }
    }
}

// The upgrade that adds the audit indexes runs once, on however large a log: it must not be
// bound by the 15 s statement time-out that guards requests, or a large log's upgrade would roll
// back at every start. A session holding the audit table makes the upgrade wait past that time.
TEST_F(PgStoreTest, AnUpgradeThatWaitsPastTheStatementTimeOutStillCompletes)
{
    startServer();
    ASSERT_EQ(requestReply(port(), assignmentJson("7656@steam", "Admin")),
              R"({"payload":{"7656@steam":"Admin"}})");
    ASSERT_EQ(server->terminate(), 0);
    // Back to the schema before the indexes.
    ASSERT_EQ(pgSql(dbPath,
                    "DROP INDEX audit_user_at; DROP INDEX audit_at; ALTER TABLE audit DROP COLUMN note;"
                    " DELETE FROM rolvane_schema WHERE version = 2"),
              "");

    PGconn *holder = PQconnectdb(dbPath.c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    const auto exec = [&](const char *sql) {
        PGresult *result = PQexec(holder, sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    };
    ASSERT_TRUE(exec("BEGIN"));
    ASSERT_TRUE(exec("LOCK TABLE audit IN ROW EXCLUSIVE MODE"));

    std::atomic<bool> ended{false};
    std::string failure;
    std::thread starting([&] {
        try {
            server = std::make_unique<ServerProcess>(
                std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", dbPath, "--roles", rolesPath},
                logPath, binary);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        ended = true;
    });
    // The upgrade has waited on the lock for longer than the statement time-out (or has given up).
    const std::string waitedLong =
        "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
        " AND state = 'active' AND now() - query_start > interval '17 seconds') THEN RAISE EXCEPTION 'not "
        "yet';"
        " END IF; END $$";
    const bool waited = eventually([&] { return ended || pgSql(dbPath, waitedLong).empty(); });
    exec("COMMIT");
    PQfinish(holder);
    starting.join();
    EXPECT_TRUE(waited);
    ASSERT_TRUE(failure.empty()) << failure << "\n" << serverLog();
    ASSERT_TRUE(server);
    EXPECT_EQ(requestReply(port(), assignmentJson("7656@steam", "Builder")),
              R"({"payload":{"7656@steam":"Builder"}})");
    EXPECT_EQ(pgSql(dbPath,
                    "DO $$ BEGIN IF (SELECT max(version) FROM rolvane_schema) <> 2 THEN RAISE EXCEPTION"
                    " 'not upgraded'; END IF; END $$"),
              "");
}

// How the server refuses to start on a database it cannot use; the password of the URI appears
// nowhere.
TEST_F(PgStoreTest, StartupRefusalsAreClearAndHideThePassword)
{
    const std::string secret = "s3cret-word";
    const auto slash = dbPath.rfind('/');
    const std::string withPassword =
        "postgresql://rolvane:" + secret + "@" + dbPath.substr(std::string("postgresql://rolvane@").size());
    const std::string newer = createPgDatabase(dbPath.substr(0, slash));
    ASSERT_EQ(pgSql(newer, "CREATE TABLE rolvane_schema (version integer NOT NULL);"
                           " INSERT INTO rolvane_schema VALUES (3)"),
              "");
    const std::string unreachable =
        "postgresql://rolvane:" + secret + "@127.0.0.1:1/rolvane?connect_timeout=2";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"--listen", "127.0.0.1:0", "--db", unreachable}, "cannot connect"},
        {{"assignments", "--db", unreachable}, "cannot connect"},
        {{"audit", "--db", withPassword}, "not a role server database"},
        {{"--listen", "127.0.0.1:0", "--db", newer}, "schema version 3 is newer than this server's 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        const auto run = runServerTool(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
    dropPgDatabase(newer);

    dbPath = withPassword;
    startServer();
    EXPECT_EQ(serverLog().find(secret), std::string::npos);
    EXPECT_NE(serverLog().find("db=\"host=127.0.0.1 port="), std::string::npos) << serverLog();
    EXPECT_NE(serverLog().find(" user=rolvane\""), std::string::npos) << serverLog();
}

// A cluster of the test's own, so that restarting it disturbs no other test.
class PgRestartTest : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        sharedDb = dbPath;
        // Beside the test's directory, which the postgres user cannot enter.
        char pattern[] = "/tmp/rolvane-pg-restart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        clusterDir = pattern;
        ASSERT_EQ(cluster("start"), 0);
        dbPath = createPgDatabase(pgBaseUri(clusterDir));
    }
    void TearDown() override
    {
        if (server) {
            EXPECT_EQ(server->terminate(), 0) << "the server did not stop cleanly; its log:\n" << serverLog();
        }
        server.reset();
        cluster("stop");
        dbPath = sharedDb;
        ServerFixture::TearDown();
    }
    int cluster(const std::string &command, const std::string &mode = "")
    {
        const std::string line = std::string(ROLVANE_PG_CLUSTER_SCRIPT) + " " + command + " " + clusterDir +
                                 " " + mode + " >/dev/null";
        return std::system(line.c_str());
    }
    std::string sharedDb, clusterDir;
};

TEST_F(PgRestartTest, RequestsFailClearlyWhileTheDatabaseIsAwayAndNothingAcknowledgedIsLost)
{
    startServer({"--rate", "0"});
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::vector<std::string> errors, unexpected;
    std::atomic<bool> done{false};
    std::atomic<int> acks{0}, roleListFailures{0};
    std::vector<std::thread> clients;
    // Stops and joins the load however the test ends: an assertion that returns early must not
    // leave threads running into the fixture's teardown.
    struct Stop {
        std::atomic<bool> &done;
        std::vector<std::thread> &threads;
        void operator()()
        {
            done = true;
            for (auto &thread : threads)
                if (thread.joinable())
                    thread.join();
        }
        ~Stop() { (*this)(); }
    } stop{done, clients};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            for (int n = 0; !done; ++n) {
                const std::string id = "c" + std::to_string(c) + "n" + std::to_string(n) + "@steam";
                const std::string role = kRoles[static_cast<std::size_t>(n) % kRoles.size()];
                const auto reply = requestReply(port(), assignmentJson(id, role));
                std::lock_guard lock(mutex);
                if (reply == okReply({{id, role}})) {
                    acknowledged.insert(id + "=" + role);
                    ++acks;
                } else if (errorOf(reply).find("database") != std::string::npos) {
                    errors.push_back(errorOf(reply));
                } else {
                    unexpected.push_back(reply);
                }
            }
        });
    }
    // Role lists need no database: answered throughout.
    clients.emplace_back([&] {
        while (!done)
            if (requestReply(port(), R"({"NetCode":1})").rfind(R"({"payload":{"Warden")", 0) != 0)
                ++roleListFailures;
    });
    for (const char *mode : {"fast", "immediate"}) {
        SCOPED_TRACE(mode);
        const int before = acks;
        ASSERT_TRUE(eventually([&] { return acks > before + 50; }));
        ASSERT_EQ(cluster("restart", mode), 0);
        // The same server process stores again once the database is back.
        const int after = acks;
        EXPECT_TRUE(eventually([&] { return acks > after + 50; }));
    }
    stop();

    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    EXPECT_FALSE(errors.empty()) << "no request met the database away";
    EXPECT_EQ(roleListFailures, 0);
    std::set<std::string> stored;
    for (const auto &row : assignments())
        stored.insert(row["user_id"].get<std::string>() + "=" + row["role"].get<std::string>());
    for (const auto &entry : acknowledged)
        EXPECT_TRUE(stored.count(entry)) << "acknowledged but lost: " << entry;
    EXPECT_NE(serverLog().find("the database is reachable again"), std::string::npos);

    // A restart while the server is idle costs no request: the closed connection is noticed before
    // the next batch is sent, and replaced.
    ASSERT_EQ(cluster("restart", "fast"), 0);
    EXPECT_EQ(requestReply(port(), assignmentJson("idle@steam", "Admin")),
              okReply({{"idle@steam", "Admin"}}));
}

} // namespace
} // namespace rolvane::test
