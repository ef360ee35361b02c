// Faults provoked in a running server: a transaction whose rollback fails, a backend terminated in
// the middle of a batch, a handler that throws, and the descriptors running out under a flood. Each
// time the server must stay up, answer the next requests, acknowledge nothing it did not store and
// log what happened.

#include "server_fixture.h"
#include "wire/gzip_member.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <stdlib.h>
#include <thread>

#ifdef ROLVANE_TEST_POSTGRES
#include <libpq-fe.h>
#else
#include <sqlite3.h>
#endif

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;

bool isRoleList(const std::string &reply)
{
    return reply.rfind(R"({"payload":{"Warden")", 0) == 0;
}

class FaultsTest : public ServerFixture {
protected:
    std::set<std::string> storedIds() const
    {
        std::set<std::string> ids;
        for (const auto &row : assignments())
            ids.insert(row["user_id"].get<std::string>());
        return ids;
    }

    // Sends each assignment on a connection of its own at once, while storage is held up; then
    // `release` lets it go on. The replies, by user ID.
    std::map<std::string, std::string> sendTogether(const std::vector<std::string> &ids,
                                                    const std::function<void()> &whileHeld,
                                                    const std::function<void()> &release)
    {
        std::vector<std::future<std::string>> replies;
        for (const auto &id : ids)
            replies.push_back(std::async(std::launch::async, [this, id] {
                return requestReply(port(), assignmentJson(id, "Admin"), "127.0.0.3");
            }));
        whileHeld();
        release();
        std::map<std::string, std::string> out;
        for (std::size_t i = 0; i < ids.size(); ++i)
            out[ids[i]] = replies[i].get();
        return out;
    }

    // Every acknowledged assignment is stored; returns how many were acknowledged.
    int checkAcknowledgedAreStored(const std::map<std::string, std::string> &replies)
    {
        const auto stored = storedIds();
        int acknowledged = 0;
        for (const auto &[id, reply] : replies) {
            if (reply == R"({"payload":{")" + id + R"(":"Admin"}})") {
                ++acknowledged;
                EXPECT_TRUE(stored.count(id)) << id << " was acknowledged but not stored";
            } else {
                EXPECT_NE(errorOf(reply).find("stored"), std::string::npos) << id << ": " << reply;
            }
        }
        return acknowledged;
    }
};

#ifndef ROLVANE_TEST_POSTGRES

TEST_F(FaultsTest, AFailedRollbackFailsTheWholeBatchAndTheServerGoesOn)
{
    startServer({"--rate", "0"});
    ASSERT_EQ(requestReply(port(), assignmentJson("0@steam", "Admin")), R"({"payload":{"0@steam":"Admin"}})");
    // RAISE(ROLLBACK) ends the whole transaction from inside one request's savepoint: undoing that
    // request alone (ROLLBACK TO) then fails, and the requests before it in the batch are gone too.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER boom BEFORE INSERT ON audit WHEN NEW.user_id = 'boom@steam'"
                           " BEGIN SELECT RAISE(ROLLBACK, 'provoked'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::string> ids{"boom@steam"};
    for (int i = 1; i <= 12; ++i)
        ids.push_back(std::to_string(i) + "@steam");
    // A writer holds the database while the requests arrive, so that they share one batch.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto replies = sendTogether(
        ids, [&] { std::this_thread::sleep_for(300ms); },
        [&] { ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); });
    EXPECT_NE(errorOf(replies.at("boom@steam")).find("provoked"), std::string::npos)
        << replies.at("boom@steam");
    checkAcknowledgedAreStored(replies);
    EXPECT_FALSE(storedIds().count("boom@steam"));
    // The next requests: answered and stored.
    EXPECT_TRUE(isRoleList(requestReply(port(), R"({"NetCode":1})")));
    EXPECT_EQ(requestReply(port(), assignmentJson("after@steam", "Admin")),
              R"({"payload":{"after@steam":"Admin"}})");
    EXPECT_TRUE(storedIds().count("after@steam"));
    sqlite3_close(db);
    ASSERT_EQ(server->terminate(), 0);
    server.reset();
    EXPECT_NE(serverLog().find("failed: provoked"), std::string::npos) << serverLog();
}

#ifdef ROLVANE_SERVER_FAULTS_BINARY
TEST_F(FaultsTest, AHandlerThatThrowsEndsOnlyItsRequest)
{
    ::setenv("ROLVANE_FAULT_THROW_ON", "throw@steam", 1);
    flags = {"--listen", "127.0.0.1:0", "--db", dbPath, "--roles", rolesPath, "--rate", "0"};
    server = std::make_unique<ServerProcess>(flags, logPath, ROLVANE_SERVER_FAULTS_BINARY);
    ::unsetenv("ROLVANE_FAULT_THROW_ON");
    const std::string member = encodeGzipMember(assignmentJson("throw@steam", "Admin"));
    // Whole on arrival (answered by the listener), and in pieces (answered by a connection).
    for (bool inPieces : {false, true}) {
        SCOPED_TRACE(inPieces ? "in pieces" : "whole");
        RawClient client(port());
        if (inPieces) {
            client.send(member.substr(0, 5));
            std::this_thread::sleep_for(50ms);
            client.send(member.substr(5));
        } else {
            client.send(member);
        }
        const RawReply reply = client.readReply();
        ASSERT_TRUE(reply.member);
        EXPECT_EQ(errorOf(reply.text), "the server could not handle the request: nothing was stored");
        EXPECT_TRUE(isRoleList(requestReply(port(), R"({"NetCode":1})")));
        EXPECT_EQ(requestReply(port(), assignmentJson("1@steam", "Admin")),
                  R"({"payload":{"1@steam":"Admin"}})");
    }
    EXPECT_FALSE(storedIds().count("throw@steam"));
    ASSERT_EQ(server->terminate(), 0);
    server.reset();
    const std::string log = serverLog();
    std::size_t lines = 0;
    for (auto at = log.find("a request could not be handled: provoked fault"); at != std::string::npos;
         at = log.find("a request could not be handled: provoked fault", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
}
#endif

#ifdef ROLVANE_SERVER_FAULTS_BINARY
// A completion that throws, in the middle of a batch: its own request ends (its client has the
// reply the committing thread sent), the rest of the batch get their replies, each request has
// its one log line, and the server goes on.
TEST_F(FaultsTest, ACompletionThatThrowsEndsOnlyItsRequest)
{
    ::setenv("ROLVANE_FAULT_THROW_ON_COMMIT", "throw@steam", 1);
    flags = {"--listen", "127.0.0.1:0", "--db", dbPath, "--roles", rolesPath, "--rate", "0"};
    server = std::make_unique<ServerProcess>(flags, logPath, ROLVANE_SERVER_FAULTS_BINARY);
    ::unsetenv("ROLVANE_FAULT_THROW_ON_COMMIT");
    std::vector<std::string> ids{"throw@steam"};
    for (int i = 1; i <= 6; ++i)
        ids.push_back(std::to_string(i) + "@steam");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto replies = sendTogether(
        ids, [&] { std::this_thread::sleep_for(300ms); },
        [&] { ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK); });
    sqlite3_close(db);
    for (const auto &id : ids)
        EXPECT_EQ(replies.at(id), R"({"payload":{")" + id + R"(":"Admin"}})");
    const auto stored = storedIds();
    EXPECT_EQ(stored.size(), ids.size());
    EXPECT_TRUE(isRoleList(requestReply(port(), R"({"NetCode":1})")));
    ASSERT_EQ(server->terminate(), 0);
    server.reset();
    const std::string log = serverLog();
    EXPECT_NE(log.find("the reply to a commit could not be made: provoked completion fault"),
              std::string::npos)
        << log;
    std::size_t lines = 0;
    for (auto at = log.find("peer=127.0.0.3:"); at != std::string::npos;
         at = log.find("peer=127.0.0.3:", at + 1))
        ++lines;
    EXPECT_EQ(lines, ids.size()) << log;
    EXPECT_NE(log.find("its completion failed"), std::string::npos) << log;
}
#endif

#ifdef ROLVANE_SERVER_FAULTS_BINARY
// A request holding "hold@steam" is held in its judging until the test lets it go on.
class HeldJudgingTest : public FaultsTest {
protected:
    void startHolding(std::vector<std::string> extra = {})
    {
        release = dir + "/release";
        ::setenv("ROLVANE_FAULT_HOLD_ON", "hold@steam", 1);
        ::setenv("ROLVANE_FAULT_HOLD_FILE", release.c_str(), 1);
        flags = {"--listen", "127.0.0.1:0", "--db", dbPath, "--roles", rolesPath, "--rate", "0"};
        flags.insert(flags.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(flags, logPath, ROLVANE_SERVER_FAULTS_BINARY);
        ::unsetenv("ROLVANE_FAULT_HOLD_ON");
        ::unsetenv("ROLVANE_FAULT_HOLD_FILE");
    }
    // Sends `member` from 127.0.0.2 and waits until its judging is held.
    std::unique_ptr<RawClient> sendHeld(const std::string &member)
    {
        for (const char *suffix : {"", ".held", ".over"})
            std::filesystem::remove(release + suffix);
        auto client = std::make_unique<RawClient>(port(), "127.0.0.2");
        client->send(member);
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(release + ".held"); }, 20s))
            << "the large request was never judged";
        return client;
    }
    // The hold ends by itself after 10 s: the judging has gone on.
    bool judgingOver() const { return std::filesystem::exists(release + ".over"); }
    void letGo() const { std::ofstream(release).put('\n'); }
    std::size_t logLinesOf(const std::string &text) const
    {
        const std::string log = serverLog();
        std::size_t lines = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++lines;
        return lines;
    }

    // As many entries as fit the compressed cap (far past the entry cap): read in many steps.
    static std::string largestRequest()
    {
        for (std::size_t count = 25000;; count -= 500) {
            std::string json = R"({"NetCode":3,"payload":{"hold@steam":"Admin")";
            for (std::size_t i = 0; i < count; ++i)
                json += ",\"" + std::to_string(i) + "@steam\":\"Admin\"";
            std::string member = encodeGzipMember(json + "}}");
            if (member.size() < 65536)
                return member;
        }
    }
    static constexpr const char *kLargestReply =
        R"({"error":"\"payload\" holds more than 1000 assignments"})";

    std::string release;
};

// A large request is inflated and judged off the event loop: while one is held in its judging, role
// lists from other connections are answered, and it then gets its own one reply and log line.
TEST_F(HeldJudgingTest, RoleListsAreAnsweredWhileALargeRequestIsJudged)
{
    startHolding();
    // The most entries a request may hold, small enough to arrive whole with the connection.
    std::string entries = R"({"payload":{"hold@steam":"Admin")";
    for (int i = 1; i < 1000; ++i)
        entries += ",\"" + std::to_string(i) + "@steam\":\"Admin\"";
    entries += "}}";
    const std::string mostEntries = encodeGzipMember(R"({"NetCode":3,)" + entries.substr(1));
    ASSERT_LT(mostEntries.size(), 4096u);
    const std::string largest = largestRequest();

    struct Case {
        const char *name;
        const std::string &member;
        std::string reply;
    };
    const Case cases[] = {
        {"the largest request, in many reads", largest, kLargestReply},
        {"the most entries, whole on arrival", mostEntries, entries},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto large = sendHeld(c.member);
        // A role list answered only once the hold ended by itself waited for it.
        std::string roles;
        EXPECT_NO_THROW(roles = requestReply(port(), R"({"NetCode":1})", [&] { return !judgingOver(); }));
        EXPECT_TRUE(isRoleList(roles)) << roles;
        EXPECT_FALSE(judgingOver()) << "the role list waited for the large request's judging";
        letGo();
        const RawReply reply = large->readReply();
        ASSERT_TRUE(reply.member);
        EXPECT_EQ(reply.text, c.reply);
    }
    EXPECT_EQ(storedIds().size(), 1000u);
    ASSERT_EQ(server->terminate(), 0);
    server.reset();
    EXPECT_EQ(logLinesOf("peer=127.0.0.2:"), 2u) << serverLog();
}

// On stop, a request being judged gets its reply within the grace; one still being judged when the
// grace ends is dropped, with its log line, and the server still exits cleanly.
TEST_F(HeldJudgingTest, StopAnswersOrDropsARequestBeingJudged)
{
    for (const bool withinGrace : {true, false}) {
        SCOPED_TRACE(withinGrace ? "let go within the grace" : "still held when the grace ends");
        startHolding({"--stop-grace", withinGrace ? "20" : "0.2"});
        const auto large = sendHeld(largestRequest());
        ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
        ASSERT_TRUE(
            eventually([&] { return serverLog().find("received SIGTERM") != std::string::npos; }, 20s));
        if (withinGrace) {
            letGo();
            const RawReply reply = large->readReply();
            ASSERT_TRUE(reply.member);
            EXPECT_EQ(reply.text, kLargestReply);
        } else {
            EXPECT_TRUE(large->waitForClose());
            EXPECT_FALSE(judgingOver()) << "the grace waited for the judging";
            letGo();
        }
        EXPECT_EQ(server->wait(20s), 0);
        server.reset();
        EXPECT_EQ(logLinesOf("peer=127.0.0.2:"), 1u) << serverLog();
        if (!withinGrace) {
            EXPECT_EQ(logLinesOf("the server stopped before the request was judged"), 1u) << serverLog();
        }
        std::filesystem::remove(logPath);
    }
}
#endif

TEST_F(FaultsTest, RunningOutOfDescriptorsUnderAFloodIsSurvived)
{
    startServer({"--rate", "0", "--idle-timeout", "1"});
    ASSERT_TRUE(isRoleList(requestReply(port(), R"({"NetCode":1})")));
    // Connections that send a first byte and then nothing: each holds a descriptor until its idle
    // time-out. Then the running server's limit drops under what it holds.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int address = 0; address < 4; ++address)
        for (int i = 0; i < 25; ++i) {
            flood.push_back(std::make_unique<RawClient>(port(), "127.0.0." + std::to_string(20 + address)));
            flood.back()->send(std::string("\x1f", 1));
        }
    ASSERT_TRUE(eventually([&] {
        const auto fds =
            std::filesystem::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd");
        return std::distance(fds, std::filesystem::directory_iterator()) >= 100;
    }));
    const std::string limit = "--nofile=64:" + std::to_string(1 << 20);
    const std::string pid = std::to_string(server->pid());
    ASSERT_EQ(std::system(("prlimit --pid " + pid + " " + limit + " 2>/dev/null || prlimit --pid " + pid +
                           " --nofile=64")
                              .c_str()),
              0);
    // New connections wait in the backlog meanwhile; they are served once the flood times out.
    auto list = std::async(std::launch::async, [&] { return requestReply(port(), R"({"NetCode":1})"); });
    auto assignment = std::async(std::launch::async,
                                 [&] { return requestReply(port(), assignmentJson("2@steam", "Admin")); });
    EXPECT_TRUE(isRoleList(list.get()));
    EXPECT_EQ(assignment.get(), R"({"payload":{"2@steam":"Admin"}})");
    flood.clear();
    EXPECT_TRUE(isRoleList(requestReply(port(), R"({"NetCode":1})")));
    EXPECT_TRUE(storedIds().count("2@steam"));
    ASSERT_EQ(server->terminate(), 0);
    server.reset();
    const std::string log = serverLog();
    EXPECT_NE(log.find("accept failed: Too many open files; retrying every 100 ms"), std::string::npos)
        << log;
    EXPECT_NE(log.find("accepting again after"), std::string::npos) << log;
}

#else

// The server's own session, found by its application name.
std::string serverBackends(const std::string &name)
{
    return "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name +
           "' AND application_name = 'rolvane-server'";
}

TEST_F(FaultsTest, ABackendTerminatedMidBatchAcknowledgesNothingUnstored)
{
    startServer({"--rate", "0"});
    ASSERT_EQ(requestReply(port(), assignmentJson("0@steam", "Admin")), R"({"payload":{"0@steam":"Admin"}})");
    const std::string name = dbPath.substr(dbPath.rfind('/') + 1);
    PGconn *locker = PQconnectdb(dbPath.c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    PQclear(PQexec(locker, "LOCK TABLE assignments IN ACCESS EXCLUSIVE MODE"));
    std::vector<std::string> ids;
    for (int i = 1; i <= 12; ++i)
        ids.push_back(std::to_string(i) + "@steam");
    const auto replies = sendTogether(
        ids,
        [&] {
            // The batch is under way once the server's session waits for the lock.
            EXPECT_TRUE(eventually([&] {
                return pgSql(dbPath,
                             "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = '" +
                                 name +
                                 "' AND application_name = 'rolvane-server' AND wait_event_type = 'Lock')"
                                 " THEN RAISE EXCEPTION 'not yet'; END IF; END $$")
                    .empty();
            }));
            EXPECT_EQ(pgSql(dbPath, serverBackends(name)), "");
        },
        [&] {
            PQclear(PQexec(locker, "ROLLBACK"));
            PQfinish(locker);
        });
    for (const auto &[id, reply] : replies)
        EXPECT_NE(errorOf(reply).find("stored"), std::string::npos) << id << ": " << reply;
    checkAcknowledgedAreStored(replies);
    // Reconnected by itself: the next requests are answered and stored.
    EXPECT_TRUE(isRoleList(requestReply(port(), R"({"NetCode":1})")));
    EXPECT_TRUE(eventually([&] {
        return requestReply(port(), assignmentJson("after@steam", "Admin")) ==
               R"({"payload":{"after@steam":"Admin"}})";
    }));
    EXPECT_TRUE(storedIds().count("after@steam"));
    ASSERT_EQ(server->terminate(), 0);
    server.reset();
    const std::string log = serverLog();
    EXPECT_NE(log.find("the outcome is unknown"), std::string::npos) << log;
}

#endif

} // namespace
} // namespace rolvane::test
