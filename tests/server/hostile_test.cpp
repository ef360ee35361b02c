// Hostile input against the real process. Each case does its harm from its own 127.0.0.x address
// while a watcher from 127.0.0.1 keeps asking for the role list: the case must get its sound
// result, and every one of the watcher's requests must be answered with the list. How fast they
// are answered is bench/run's business, not this test's.

#include "server_fixture.h"
#include "wire/gzip_member.h"
#include "wire/limits.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sqlite3.h>
#include <thread>

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;

std::string randomHex(std::mt19937 &random, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size, '0');
    for (auto &c : text)
        c = kDigits[random() % 16];
    return text;
}

// {"NetCode":3,"payload":{...}} with `count` distinct user IDs of `idBytes` bytes each.
std::string assignmentOf(std::size_t count, std::size_t idBytes, std::mt19937 &random)
{
    std::string json = R"({"NetCode":3,"payload":{)";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string suffix = std::to_string(i) + "@steam";
        json += (i ? "," : "") + std::string("\"") + randomHex(random, idBytes - suffix.size()) + suffix +
                "\":\"Admin\"";
    }
    return json + "}}";
}

// The error a raw request gets from `from`, the server's close awaited without our half-close.
std::string errorFor(std::uint16_t port, const std::string &member, const std::string &from)
{
    RawClient client(port, from);
    client.send(member);
    const RawReply reply = client.readReply();
    return reply.member ? errorOf(reply.text) : "(no reply)";
}

long long sumOf(const std::string &log, const std::string &label)
{
    long long sum = 0;
    for (auto at = log.find(label); at != std::string::npos; at = log.find(label, at + 1))
        sum += std::stoll(log.substr(at + label.size()));
    return sum;
}

class HostileTest : public ServerFixture {
public:
    // The cases' steps get the fixture to act on.
    using ServerFixture::assignments;
    using ServerFixture::audit;
    using ServerFixture::dbPath;
    using ServerFixture::flags;
    using ServerFixture::logPath;
    using ServerFixture::port;
    using ServerFixture::server;
    using ServerFixture::serverLog;
    std::string busyMarker() const { return dir + "/busy-while"; }

protected:
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        std::function<void(HostileTest &, RoleListWatcher &)> run;
        std::string roles = {}; // the roles file, when not the usual one
        // Checks once the server has stopped (its log is complete then).
        std::function<void(HostileTest &)> afterStop = {};
        // The fault-hook build, whose commit waits for a locked database while busyMarker()
        // exists and gives up at once when it is gone.
        bool busyWhileMarker = false;
    };
    void runCase(const Case &c)
    {
        SCOPED_TRACE(c.name);
        if (!c.roles.empty())
            std::ofstream(rolesPath) << c.roles;
        dbPath = dir + "/" + std::to_string(++index_) + ".db";
        binary = c.busyWhileMarker ? ROLVANE_SERVER_FAULTS_BINARY : serverBinary();
        if (c.busyWhileMarker)
            ::setenv("ROLVANE_FAULT_BUSY_WHILE", busyMarker().c_str(), 1);
        startServer(c.flags);
        ::unsetenv("ROLVANE_FAULT_BUSY_WHILE");
        {
            RoleListWatcher watcher(port());
            ASSERT_TRUE(watcher.answersMore(2));
            c.run(*this, watcher);
            std::error_code ignored; // a case stopped early leaves no commit waiting
            std::filesystem::remove(busyMarker(), ignored);
            EXPECT_TRUE(watcher.answersMore(2));
            EXPECT_EQ(watcher.failures(), std::vector<std::string>{});
        }
        ASSERT_EQ(server->terminate(), 0) << serverLog();
        server.reset();
        if (c.afterStop)
            c.afterStop(*this);
        std::ofstream(rolesPath) << "Warden\nAdmin\n\nBuilder\n";
    }
    int index_ = 0;
};

// The largest role list a server may serve (as many roles as the tool lists, each name as long as
// it shows) of random CJK characters, which gzip can hardly shrink: a reply of about 180 KB
// compressed. With the server's send buffer fixed small (kSmallSendBuffer; autotuned, a loopback
// connection takes in megabytes), a client that reads nothing leaves the server writing.
constexpr const char *kSmallSendBuffer = "16384";

std::string bigRoles()
{
    std::mt19937 random(11);
    std::string roles;
    for (std::size_t i = 0; i < kMaxListedRoles; ++i) {
        for (std::size_t k = 0; k < kMaxRoleNameUtf16Units; ++k) {
            const auto c =
                static_cast<std::uint32_t>(0x4E00 + random() % 0x5200); // U+4E00..U+9FFF, three bytes each
            roles += static_cast<char>(0xE0 | (c >> 12));
            roles += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            roles += static_cast<char>(0x80 | (c & 0x3F));
        }
        roles += "\n";
    }
    return roles;
}

TEST_F(HostileTest, EachCaseGetsItsSoundResultWhileRoleListsAreServed)
{
    const std::vector<Case> cases{
        {"many distinct keys under the size cap",
         {"--rate", "0", "--max-request-bytes", "131072"},
         [](HostileTest &t, RoleListWatcher &watcher) {
             std::string json = R"({"NetCode":3,"payload":{)";
             for (int i = 0; i < 28000; ++i)
                 json += (i ? ",\"" : "\"") + std::to_string(i) + "@steam\":\"Admin\"";
             json += "}}";
             const std::string member = encodeGzipMember(json);
             ASSERT_LT(member.size(), 131072u);
             std::atomic<bool> done{false};
             std::thread attacker([&] {
                 for (int i = 0; i < 20; ++i)
                     EXPECT_NE(errorFor(t.port(), member, "127.0.0.2").find("more than 1000 assignments"),
                               std::string::npos);
                 done = true;
             });
             EXPECT_TRUE(watcher.answersMore(3));
             attacker.join();
         }},
        {"a megabyte of [",
         {"--rate", "0"},
         [](HostileTest &t, RoleListWatcher &watcher) {
             const std::string member = encodeGzipMember(std::string(1024 * 1024, '['));
             std::thread attacker([&] {
                 for (int i = 0; i < 20; ++i)
                     EXPECT_EQ(errorFor(t.port(), member, "127.0.0.2"),
                               "the request is a JSON array, not an object");
             });
             EXPECT_TRUE(watcher.answersMore(3));
             attacker.join();
         }},
        {"a connection flood past the caps",
         {"--rate", "0", "--max-connections", "48", "--max-connections-per-address", "8"},
         [](HostileTest &t, RoleListWatcher &watcher) {
             // 8 addresses x 12 connections, each holding one byte of a request that never ends.
             std::vector<std::unique_ptr<RawClient>> flood;
             std::vector<int> addressOf;
             for (int round = 0; round < 12; ++round)
                 for (int a = 2; a < 10; ++a) {
                     flood.push_back(std::make_unique<RawClient>(t.port(), "127.0.0." + std::to_string(a)));
                     flood.back()->send("\x1f");
                     addressOf.push_back(a);
                 }
             // The oldest idle connections make room: at most 48 stay, at most 8 per address.
             std::vector<bool> closed(flood.size());
             ASSERT_TRUE(eventually([&] {
                 int count = 0;
                 for (std::size_t i = 0; i < flood.size(); ++i)
                     count += (closed[i] = closed[i] || flood[i]->closedByServer());
                 return count >= 96 - 48;
             }));
             std::map<int, int> open;
             for (std::size_t i = 0; i < flood.size(); ++i)
                 open[addressOf[i]] += !closed[i];
             for (const auto &[address, count] : open)
                 EXPECT_LE(count, 8) << "127.0.0." << address;
             EXPECT_FALSE(closed.back()) << "the newest connection is kept, the oldest dropped";
             EXPECT_TRUE(watcher.answersMore(5)) << "the watcher's connections make room too";
         }},
        {"refused peers in bulk",
         {"--allow", "127.0.0.1/32", "--allow", "127.0.0.3/32", "--rate", "50", "--linger", "60"},
         [](HostileTest &t, RoleListWatcher &watcher) {
             const std::string request = encodeGzipMember(R"({"NetCode":1})");
             std::thread attacker([&] {
                 // Neither peer half-closes: a refusal that lingered would hold them for a minute.
                 for (int i = 0; i < 300; ++i) {
                     RawClient client(t.port(), "127.0.0.2");
                     client.send(request);
                     const RawReply reply = client.readReply();
                     ASSERT_TRUE(reply.member);
                     ASSERT_EQ(reply.text, R"({"error":"address not allowed"})");
                     ASSERT_TRUE(client.waitForClose(30s));
                 }
             });
             int overRate = 0;
             for (int i = 0; i < 200; ++i) {
                 RawClient client(t.port(), "127.0.0.3");
                 client.send(request);
                 const RawReply reply = client.readReply();
                 ASSERT_TRUE(reply.member);
                 if (errorOf(reply.text).find("too many requests") == std::string::npos)
                     continue; // served: this one lingers until our half-close
                 ++overRate;
                 ASSERT_TRUE(client.waitForClose(30s));
             }
             EXPECT_GT(overRate, 0);
             attacker.join();
             EXPECT_TRUE(watcher.answersMore(3));
         },
         {},
         [](HostileTest &t) {
             const std::string log = t.serverLog();
             // Counted, not a line each.
             EXPECT_EQ(log.find("address not allowed"), std::string::npos);
             EXPECT_EQ(sumOf(log, "(not allowed "), 300) << log;
             EXPECT_GT(sumOf(log, "over the rate "), 0) << log;
         }},
        {"a client that never reads",
         {"--rate", "0", "--write-timeout", "1", "--send-buffer", kSmallSendBuffer},
         [](HostileTest &t, RoleListWatcher &watcher) {
             RawClient stuck(t.port(), "127.0.0.2", 4096);
             stuck.send(encodeGzipMember(R"({"NetCode":1})"));
             EXPECT_TRUE(eventually([&] {
                 return t.serverLog().find("did not take the reply within 1 seconds") != std::string::npos;
             }));
             EXPECT_TRUE(watcher.answersMore(3));
         },
         bigRoles()},
        {"a locked database",
         // However slowly the requests are read, none is cut off by the idle time-out.
         {"--rate", "0", "--max-connections", "1000", "--max-connections-per-address", "1000",
          "--idle-timeout", "86400"},
         [](HostileTest &t, RoleListWatcher &watcher) {
             // Make the schema, then hold the write lock from another connection, as another
             // process would. While the marker exists the server's commit waits for the lock
             // however long the requests take to arrive, so the queue fills on any machine.
             ASSERT_EQ(requestReply(t.port(), assignmentJson("0@steam", "Admin")),
                       R"({"payload":{"0@steam":"Admin"}})");
             std::ofstream(t.busyMarker()).put('\n');
             sqlite3 *db = nullptr;
             ASSERT_EQ(sqlite3_open(t.dbPath.c_str(), &db), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
             std::mt19937 random(5);
             std::vector<std::unique_ptr<RawClient>> clients;
             for (int i = 0; i < 300; ++i) {
                 clients.push_back(std::make_unique<RawClient>(t.port(), "127.0.0.2"));
                 clients.back()->send(encodeGzipMember(assignmentOf(250, 120, random)));
             }
             const std::string kBusy = "the server is busy storing other assignments: nothing was stored";
             std::vector<std::optional<std::string>> errors(clients.size());
             const auto readReady = [&] {
                 for (std::size_t i = 0; i < clients.size(); ++i)
                     if (!errors[i] && clients[i]->waitReadable(0ms)) {
                         const RawReply reply = clients[i]->readReply(60s);
                         errors[i] = reply.member ? errorOf(reply.text) : "(no reply)";
                     }
             };
             // Nothing can be stored while the lock is held: wait for the queue to turn one away.
             // Then the waiting commit gives up, as at the end of its busy time-out.
             EXPECT_TRUE(eventually([&] {
                 readReady();
                 return std::find(errors.begin(), errors.end(), kBusy) != errors.end();
             })) << "the queue is bounded";
             EXPECT_TRUE(watcher.answersMore(3));
             std::filesystem::remove(t.busyMarker());
             int busy = 0, locked = 0;
             for (std::size_t i = 0; i < clients.size(); ++i) {
                 if (!errors[i]) {
                     const RawReply reply = clients[i]->readReply(60s);
                     errors[i] = reply.member ? errorOf(reply.text) : "(no reply)";
                 }
                 const std::string &error = *errors[i];
                 const bool isBusy = error == kBusy;
                 const bool isLocked = error.find("could not be stored") != std::string::npos &&
                                       error.find("database is locked") != std::string::npos;
                 EXPECT_TRUE(isBusy || isLocked) << error;
                 busy += isBusy;
                 locked += isLocked;
             }
             EXPECT_GT(busy, 0) << "the queue is bounded";
             EXPECT_GT(locked, 0);
             EXPECT_EQ(busy + locked, 300);
             sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             EXPECT_EQ(requestReply(t.port(), assignmentJson("1@steam", "Warden")),
                       R"({"payload":{"1@steam":"Warden"}})");
             EXPECT_EQ(t.assignments().size(), 2u);
         },
         {},
         {},
         true},
        {"oversized user IDs and requests",
         {"--rate", "0"},
         [](HostileTest &t, RoleListWatcher &) {
             std::mt19937 random(3);
             const std::string longId = randomHex(random, 123) + "@steam";
             EXPECT_NE(errorOf(requestReply(t.port(), assignmentJson(longId, "Admin"), "127.0.0.2"))
                           .find("is longer than 128 bytes"),
                       std::string::npos);
             EXPECT_EQ(requestReply(t.port(), assignmentJson(longId.substr(1), "Admin"), "127.0.0.2"),
                       R"({"payload":{")" + longId.substr(1) + R"(":"Admin"}})")
                 << "128 bytes is still fine";
             EXPECT_NE(errorOf(requestReply(t.port(), assignmentOf(300, 120, random), "127.0.0.2"))
                           .find("together are longer than 32768 bytes"),
                       std::string::npos);
             EXPECT_EQ(t.assignments().size(), 1u);
         }},
        {"a provider in another letter case",
         {"--rate", "0"},
         [](HostileTest &t, RoleListWatcher &) {
             EXPECT_EQ(requestReply(t.port(), assignmentJson("765@STEAM", "Warden")),
                       R"({"payload":{"765@STEAM":"Warden"}})");
             EXPECT_EQ(requestReply(t.port(), assignmentJson("765@steam", "None")),
                       R"({"payload":{"765@steam":"None"}})");
             EXPECT_EQ(t.assignments().size(), 0u) << "the revocation reached the grant";
             EXPECT_EQ(requestReply(t.port(), assignmentJson("765@Steam", "Admin")),
                       R"({"payload":{"765@Steam":"Admin"}})");
             EXPECT_EQ(requestReply(t.port(), assignmentJson("765@sTeAm", "Builder")),
                       R"({"payload":{"765@sTeAm":"Builder"}})");
             const auto rows = t.assignments();
             ASSERT_EQ(rows.size(), 1u);
             EXPECT_EQ(rows[0]["user_id"], "765@steam");
             EXPECT_EQ(rows[0]["role"], "Builder");
             const auto log = t.audit();
             ASSERT_EQ(log.size(), 4u);
             EXPECT_EQ(log[3]["role_before"], "Admin") << "one identity in the audit log too";
             EXPECT_NE(
                 errorOf(requestReply(t.port(),
                                      R"({"NetCode":3,"payload":{"8@steam":"Admin","8@STEAM":"None"}})"))
                     .find(R"(names the user "8@steam" twice)"),
                 std::string::npos);
         }},
    };
    for (const auto &c : cases)
        runCase(c);
}

// Clients that ask for the role list and never read it, many more than the connection cap: each
// holds its slot only until a newcomer needs it, and every genuine role list is answered whole.
TEST_F(HostileTest, RoleListsAreAnsweredWhileNeverReadingClientsHoldEverySlot)
{
    std::ofstream(rolesPath) << bigRoles();
    startServer({"--rate", "0", "--write-timeout", "600", "--max-connections", "16",
                 "--max-connections-per-address", "4", "--send-buffer", kSmallSendBuffer});
    const std::string ask = encodeGzipMember(R"({"NetCode":1})");
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Sixty more that never read, from fifteen addresses (four each, the per-address cap).
        for (int i = 0; i < 60; ++i) {
            stuck.push_back(
                std::make_unique<RawClient>(port(), "127.0.3." + std::to_string(1 + i % 15), 4096));
            stuck.back()->send(ask);
        }
        ASSERT_TRUE(stuck.back()->waitReadable());
        for (int i = 0; i < 3; ++i) {
            RawClient genuine(port(), "127.0.0.1");
            genuine.send(ask);
            const RawReply reply = genuine.readReply(30s);
            ASSERT_TRUE(reply.member) << "closed=" << reply.closed << " timedOut=" << reply.timedOut;
            EXPECT_EQ(nlohmann::json::parse(reply.text)["payload"].size(), kMaxListedRoles);
        }
    }
    // Each one dropped while its reply was written has its log line, as every request does.
    stuck.clear();
    ASSERT_EQ(server->terminate(), 0);
    server.reset();
    const std::string log = serverLog();
    std::size_t dropped = 0;
    for (auto at = log.find("before its reply was taken"); at != std::string::npos;
         at = log.find("before its reply was taken", at + 1))
        ++dropped;
    EXPECT_GE(dropped, 9u) << "at least one per genuine role list";
}

// A client that never reads its reply must not keep the server from stopping.
TEST_F(HostileTest, StopEndsWithinTheGraceDespiteAClientThatNeverReads)
{
    std::ofstream(rolesPath) << bigRoles();
    startServer({"--write-timeout", "600", "--stop-grace", "1", "--send-buffer", kSmallSendBuffer});
    RawClient stuck(port(), "127.0.0.2", 4096);
    stuck.send(encodeGzipMember(R"({"NetCode":1})"));
    // The reply has begun to arrive and the rest cannot: the server is stuck writing.
    ASSERT_TRUE(stuck.waitReadable());
    EXPECT_EQ(server->terminate(), 0);
    server.reset();
    EXPECT_NE(serverLog().find("closing 1 connections still open after the grace"), std::string::npos)
        << serverLog();
}

TEST_F(HostileTest, ASecondSignalExitsAtOnce)
{
    std::ofstream(rolesPath) << bigRoles();
    startServer({"--write-timeout", "600", "--stop-grace", "600", "--send-buffer", kSmallSendBuffer});
    RawClient stuck(port(), "127.0.0.2", 4096);
    stuck.send(encodeGzipMember(R"({"NetCode":1})"));
    ASSERT_TRUE(stuck.waitReadable());
    ::kill(server->pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return serverLog().find("stopping") != std::string::npos; }));
    EXPECT_EQ(server->terminate(), 1) << "the second signal ends it, not the ten minute grace";
    server.reset();
    EXPECT_NE(serverLog().find("again: exiting now"), std::string::npos) << serverLog();
}

} // namespace
} // namespace rolvane::test
