// A database that does not answer: another client holds a lock, a statement is slow, the database
// is gone. Meanwhile a flood of assignments from other addresses fills more than the connection cap,
// and a watcher from 127.0.0.1 keeps asking for the role list: every one of its requests must be
// answered, the flood must hear "busy" rather than wait without end, and every assignment that was
// acknowledged must be stored. Built twice: against SQLite and against PostgreSQL.

#include "server_fixture.h"
#include "wire/gzip_member.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#ifdef ROLVANE_TEST_POSTGRES
#include <libpq-fe.h>
#else
#include <sqlite3.h>
#endif

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;

// The role list asked for as a slow client does: the request in two pieces, so that it cannot be
// answered on arrival and needs a connection of its own.
std::string roleListInPieces(std::uint16_t port, const std::string &from)
{
    const std::string member = encodeGzipMember(R"({"NetCode":1})");
    RawClient client(port, from);
    client.send(member.substr(0, 5));
    std::this_thread::sleep_for(20ms);
    client.send(member.substr(5));
    const RawReply reply = client.readReply();
    return reply.member ? reply.text : "(no reply)";
}

// Clients from several addresses, each sending one-entry assignments one after the other and
// waiting for each reply, until stopped.
class Flood {
public:
    Flood(std::uint16_t port, int addresses, int perAddress)
    {
        for (int a = 0; a < addresses; ++a)
            for (int c = 0; c < perAddress; ++c)
                threads_.emplace_back([this, port, a, c] {
                    const std::string from = "127.0.0." + std::to_string(10 + a);
                    for (int n = 0; !stop_; ++n) {
                        const std::string id = "f" + std::to_string(a) + "x" + std::to_string(c) + "n" +
                                               std::to_string(n) + "@steam";
                        RawReply reply;
                        try {
                            RawClient client(port, from);
                            client.send(encodeGzipMember(assignmentJson(id, "Admin")));
                            reply = client.readReply(30s);
                        } catch (const std::exception &) {
                            std::this_thread::sleep_for(10ms);
                            continue;
                        }
                        std::lock_guard lock(mutex_);
                        if (!reply.member)
                            ++unanswered_;
                        else if (errorOf(reply.text).empty())
                            acknowledged_.insert(id);
                        else if (errorOf(reply.text).find("busy") != std::string::npos)
                            ++busy_;
                        else
                            ++refused_;
                    }
                });
    }
    ~Flood() { stop(); }
    void stop()
    {
        stop_ = true;
        for (auto &thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    int errors()
    {
        std::lock_guard lock(mutex_);
        return busy_ + refused_;
    }
    int busy()
    {
        std::lock_guard lock(mutex_);
        return busy_;
    }
    int unanswered()
    {
        std::lock_guard lock(mutex_);
        return unanswered_;
    }
    std::set<std::string> acknowledged()
    {
        std::lock_guard lock(mutex_);
        return acknowledged_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    int busy_ = 0, refused_ = 0, unanswered_ = 0;
    std::set<std::string> acknowledged_;
    std::vector<std::thread> threads_;
};

// What stands in the database's way; undone by the function it returns.
using Obstacle = std::function<std::function<void()>(const std::string &db)>;

#ifdef ROLVANE_TEST_POSTGRES

// A session of its own that keeps a transaction open.
std::function<void()> holdInTransaction(const std::string &uri, const std::string &sql)
{
    PGconn *conn = PQconnectdb(uri.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    for (const std::string &statement : {std::string("BEGIN"), sql}) {
        PGresult *result = PQexec(conn, statement.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
        PQclear(result);
    }
    return [conn] {
        PQclear(PQexec(conn, "ROLLBACK"));
        PQfinish(conn);
    };
}

std::string adminUri(const std::string &uri)
{
    return uri.substr(0, uri.rfind('/')) + "/postgres";
}

std::string dbName(const std::string &uri)
{
    return uri.substr(uri.rfind('/') + 1);
}

const std::vector<std::pair<const char *, Obstacle>> kObstacles{
    {"the assignments table locked by another session",
     [](const std::string &db) {
         return holdInTransaction(db, "LOCK TABLE assignments IN ACCESS EXCLUSIVE MODE");
     }},
    {"every statement slow",
     [](const std::string &db) {
         // One second once per transaction: each batch is slow, and the trigger can still be
         // dropped soon after.
         EXPECT_EQ(pgSql(db, "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS $$"
                             " BEGIN IF current_setting('slow.done', true) IS DISTINCT FROM 'y' THEN"
                             " PERFORM set_config('slow.done', 'y', true); PERFORM pg_sleep(1); END IF;"
                             " RETURN NEW; END $$;"
                             " CREATE TRIGGER slow BEFORE INSERT ON audit FOR EACH STATEMENT"
                             " EXECUTE FUNCTION slow()"),
                   "");
         return std::function<void()>(
             [db] { EXPECT_EQ(pgSql(db, "DROP TRIGGER slow ON audit; DROP FUNCTION slow()"), ""); });
     }},
    {"the database gone",
     [](const std::string &db) {
         EXPECT_EQ(pgSql(adminUri(db), "ALTER DATABASE " + dbName(db) + " ALLOW_CONNECTIONS false"), "");
         EXPECT_EQ(
             pgSql(adminUri(db), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                     dbName(db) + "'"),
             "");
         return std::function<void()>([db] {
             EXPECT_EQ(pgSql(adminUri(db), "ALTER DATABASE " + dbName(db) + " ALLOW_CONNECTIONS true"), "");
         });
     }},
};

#else

std::function<void()> holdInTransaction(const std::string &path, const char *begin)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, begin, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    return [db] {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
}

const std::vector<std::pair<const char *, Obstacle>> kObstacles{
    {"a writer holding BEGIN IMMEDIATE",
     [](const std::string &db) { return holdInTransaction(db, "BEGIN IMMEDIATE"); }},
    {"a writer holding BEGIN EXCLUSIVE",
     [](const std::string &db) { return holdInTransaction(db, "BEGIN EXCLUSIVE"); }},
};

#endif

class SlowStoreTest : public ServerFixture {};

TEST_F(SlowStoreTest, RoleListsAreAnsweredAndNothingUnstoredIsAcknowledged)
{
    // A small cap, so that a flood of a few dozen clients is larger than it.
    startServer({"--rate", "0", "--max-connections", "24", "--max-connections-per-address", "8"});
    for (const auto &[name, obstacle] : kObstacles) {
        SCOPED_TRACE(name);
        ASSERT_EQ(errorOf(requestReply(port(), assignmentJson("before@steam", "Admin"))), "");
        // One watcher whose requests arrive whole, one whose requests arrive in pieces.
        const auto serverPort = port();
        RoleListWatcher watcher(
            [serverPort] { return requestReply(serverPort, R"({"NetCode":1})", "127.0.0.1"); }, 10ms);
        RoleListWatcher slowWatcher([serverPort] { return roleListInPieces(serverPort, "127.0.0.2"); }, 10ms);
        ASSERT_TRUE(watcher.answersMore(2, false));
        ASSERT_TRUE(slowWatcher.answersMore(2, false));
        std::set<std::string> acknowledged;
        {
            const auto release = obstacle(dbPath);
            Flood flood(port(), 6, 8);
            // The commit budget is full once clients are turned away; role lists go on meanwhile.
            EXPECT_TRUE(eventually([&] { return flood.errors() >= 10; }));
            EXPECT_TRUE(watcher.answersMore(10, false));
            EXPECT_TRUE(slowWatcher.answersMore(10, false));
            release();
            // Storage works again: the flood's assignments are acknowledged once more.
            const auto before = flood.acknowledged().size();
            EXPECT_TRUE(eventually([&] { return flood.acknowledged().size() > before + 10; }));
            flood.stop();
            EXPECT_EQ(flood.unanswered(), 0);
            acknowledged = flood.acknowledged();
        }
        EXPECT_TRUE(watcher.answersMore(2, false));
        EXPECT_EQ(watcher.failures(), std::vector<std::string>{});
        EXPECT_EQ(slowWatcher.failures(), std::vector<std::string>{});
        std::set<std::string> stored;
        for (const auto &row : assignments())
            stored.insert(row["user_id"].get<std::string>());
        for (const auto &id : acknowledged)
            EXPECT_TRUE(stored.count(id)) << id << " was acknowledged but not stored";
    }
}

} // namespace
} // namespace rolvane::test
