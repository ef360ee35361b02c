// SIGTERM at each stage of an assignment's life: waiting behind the commit under way, in the commit
// under way past the grace, stored with its reply still being taken, and lingering after it. Every
// assignment that was stored must have been answered as stored (or its client went away), every one
// that was not must have been told so, and each request has exactly one log line. Built twice:
// against SQLite and against PostgreSQL.

#include "http_client.h"
#include "server_fixture.h"
#include "wire/gzip_member.h"

#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>

#ifdef ROLVANE_TEST_POSTGRES
#include <libpq-fe.h>
#else
#include <sqlite3.h>
#endif

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;

// Another session holds the store's write lock until the function it returns is called.
#ifdef ROLVANE_TEST_POSTGRES
std::function<void()> lockStore(const std::string &uri)
{
    PGconn *conn = PQconnectdb(uri.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    for (const char *statement : {"BEGIN", "LOCK TABLE assignments IN ACCESS EXCLUSIVE MODE"}) {
        PGresult *result = PQexec(conn, statement);
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
        PQclear(result);
    }
    return [conn] {
        PQclear(PQexec(conn, "ROLLBACK"));
        PQfinish(conn);
    };
}
#else
std::function<void()> lockStore(const std::string &path)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    return [db] {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
}
#endif

// One client of a case: its address (its log lines are told apart by it), its user and what it got.
struct Client {
    std::string from, userId;
    std::string payload; // the assignment's JSON
    std::future<RawReply> reply;
};

class ShutdownTest : public ServerFixture {
public: // for the stages' functions
    using ServerFixture::assignments;
    using ServerFixture::dbPath;
    using ServerFixture::port;
    std::map<std::string, double> metrics() { return parseMetrics(httpGet(metricsPort, "/metrics").body); }
    // Holds until the metrics show it (the page is rendered on the loop that takes the requests).
    bool metricsShow(const std::string &sample, double value)
    {
        return eventually([&] { return metrics()[sample] == value; }, 20s);
    }
    bool logShows(const std::string &text)
    {
        return eventually([&] { return serverLog().find(text, logStart) != std::string::npos; }, 20s);
    }
    // Sends an assignment on a connection of its own and reads its reply on another thread, after
    // `before` lets it (the client takes nothing until then).
    Client send(const std::string &from, const std::string &userId, std::shared_future<void> before = {},
                std::string payload = {})
    {
        Client client{from, userId, payload.empty() ? assignmentJson(userId, "Admin") : payload, {}};
        auto raw = std::make_shared<RawClient>(port(), from, before.valid() ? 4096 : 0);
        EXPECT_TRUE(raw->send(encodeGzipMember(client.payload)));
        client.reply = std::async(std::launch::async, [raw, before] {
            if (before.valid())
                before.wait();
            return raw->readReply(30s);
        });
        return client;
    }
    void sigterm() { ASSERT_EQ(::kill(server->pid(), SIGTERM), 0); }

    std::uint16_t metricsPort = 0;
    std::size_t logStart = 0;
};

// The stored reply: the payload echoed.
bool saysStored(const Client &client, const RawReply &reply)
{
    return reply.member && errorOf(reply.text).empty() &&
           nlohmann::json::parse(reply.text)["payload"] == nlohmann::json::parse(client.payload)["payload"];
}

struct Stage {
    const char *name;
    std::vector<std::string> flags;
    // Brings clients to the stage, sends SIGTERM, and lets the stop go on; returns the clients.
    std::function<std::vector<Client>(ShutdownTest &)> run;
};

TEST_F(ShutdownTest, EveryStoredAssignmentIsAnsweredAndEveryRequestLoggedOnce)
{
    const std::vector<Stage> stages{
        {"queued behind the commit under way",
         {"--stop-grace", "1"},
         [](ShutdownTest &t) {
             auto unlock = lockStore(t.dbPath);
             std::vector<Client> clients;
             clients.push_back(t.send("127.0.0.21", "running@steam"));
             // The writer took it: nothing waits in the queue, its connection is open.
             EXPECT_TRUE(t.metricsShow("rolvane_open_connections", 1));
             EXPECT_TRUE(t.metricsShow("rolvane_commit_queue_depth", 0));
             clients.push_back(t.send("127.0.0.22", "queued@steam"));
             EXPECT_TRUE(t.metricsShow("rolvane_commit_queue_depth", 1));
             t.sigterm();
             // At the grace's end the queued one is told nothing was stored, while the commit
             // under way still waits for the lock; then the lock goes.
             const RawReply queued = clients[1].reply.get();
             EXPECT_TRUE(queued.member);
             EXPECT_NE(errorOf(queued.text).find("nothing was stored"), std::string::npos) << queued.text;
             std::promise<RawReply> again;
             again.set_value(queued);
             clients[1].reply = again.get_future();
             unlock();
             return clients;
         }},
        {"in the commit under way past the grace",
         {"--stop-grace", "0.5"},
         [](ShutdownTest &t) {
             auto unlock = lockStore(t.dbPath);
             std::vector<Client> clients;
             clients.push_back(t.send("127.0.0.23", "batch@steam"));
             EXPECT_TRUE(t.metricsShow("rolvane_open_connections", 1));
             EXPECT_TRUE(t.metricsShow("rolvane_commit_queue_depth", 0));
             t.sigterm();
             EXPECT_TRUE(t.logShows("wait for their assignments' outcome after the grace"));
             unlock();
             return clients;
         }},
        {"stored, its long reply still being taken",
         {"--stop-grace", "10", "--write-timeout", "60", "--send-buffer", "4096", "--max-request-bytes",
          "131072"},
         [](ShutdownTest &t) {
             // A reply far larger than the sockets hold: it waits for the client to read.
             std::mt19937 random(7);
             nlohmann::json payload = nlohmann::json::object();
             for (int i = 0; i < 600; ++i) {
                 std::string id;
                 for (int k = 0; k < 40; ++k)
                     id += static_cast<char>('a' + random() % 26);
                 payload[id + "@steam"] = "Admin";
             }
             std::promise<void> read;
             std::vector<Client> clients;
             const std::string json = nlohmann::json{{"NetCode", 3}, {"payload", payload}}.dump();
             clients.push_back(t.send("127.0.0.24", payload.begin().key(), read.get_future().share(), json));
             // Stored, and the rest of its reply waits on the loop.
             const std::string first = payload.begin().key();
             EXPECT_TRUE(eventually(
                 [&] {
                     for (const auto &row : t.assignments())
                         if (row["user_id"] == first)
                             return true;
                     return false;
                 },
                 20s));
             EXPECT_TRUE(t.metricsShow("rolvane_open_connections", 1));
             t.sigterm();
             EXPECT_TRUE(t.logShows("received SIGTERM"));
             read.set_value();
             return clients;
         }},
        {"lingering after its reply",
         {"--stop-grace", "10", "--linger", "30"},
         [](ShutdownTest &t) {
             // Bytes after the request: the server waits for the client's end of data.
             auto raw = std::make_shared<RawClient>(t.port(), "127.0.0.25");
             Client client{"127.0.0.25", "linger@steam", assignmentJson("linger@steam", "Admin"), {}};
             EXPECT_TRUE(raw->send(encodeGzipMember(client.payload) + "extra"));
             const RawReply reply = raw->readReply(30s);
             EXPECT_TRUE(t.metricsShow("rolvane_open_connections", 1));
             t.sigterm();
             // Closed at once rather than after the linger.
             EXPECT_TRUE(raw->waitForClose(5s));
             std::promise<RawReply> got;
             got.set_value(reply);
             client.reply = got.get_future();
             std::vector<Client> clients;
             clients.push_back(std::move(client));
             return clients;
         }},
    };
    for (const auto &stage : stages) {
        SCOPED_TRACE(stage.name);
        logStart = serverLog().size();
        std::vector<std::string> extra{"--rate", "0", "--metrics", "127.0.0.1:0"};
        extra.insert(extra.end(), stage.flags.begin(), stage.flags.end());
        startServer(extra);
        metricsPort = server->metricsPort();
        auto clients = stage.run(*this);
        std::map<std::string, RawReply> replies;
        for (auto &client : clients)
            replies[client.from] = client.reply.get();
        // The stop the stage began ends by itself (a second signal would exit at once).
        EXPECT_EQ(server->wait(60s), 0);
        server.reset();
        std::set<std::string> stored;
        for (const auto &row : assignments())
            stored.insert(row["user_id"].get<std::string>());
        const std::string log = serverLog().substr(logStart);
        for (const auto &client : clients) {
            SCOPED_TRACE(client.from);
            const RawReply &reply = replies[client.from];
            ASSERT_TRUE(reply.member) << "no reply; log:\n" << log;
            if (stored.count(client.userId))
                EXPECT_TRUE(saysStored(client, reply)) << reply.text.substr(0, 200) << "\n" << log;
            else
                EXPECT_NE(errorOf(reply.text).find("nothing was stored"), std::string::npos) << reply.text;
            std::size_t lines = 0;
            for (auto at = log.find("peer=" + client.from + ":"); at != std::string::npos;
                 at = log.find("peer=" + client.from + ":", at + 1))
                ++lines;
            EXPECT_EQ(lines, 1u) << log;
        }
    }
}

} // namespace
} // namespace rolvane::test
