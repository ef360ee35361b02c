// The role server's requests, storage, allowlist, rate limit and command line, against the
// real process.

#include "http_client.h"
#include "server_fixture.h"
#include "store/sqlite_store.h"
#include "wire/gzip_member.h"
#include "wire/member_scanner.h"

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace rolvane::test {
namespace {

using OrderedJson = nlohmann::ordered_json;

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

// The listener takes one connection per wake while they come one at a time and several per wake
// when they queue up; either way none is left waiting in the queue.
TEST_F(ServerTest, ConnectionsArrivingAloneOrTogetherAreAllAnswered)
{
    startServer({"--rate", "0", "--max-connections-per-address", "256"});
    const std::string request = encodeGzipMember(R"({"NetCode":1})");
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(requestReply(port(), R"({"NetCode":1})").rfind(R"({"payload":)", 0), 0u);
        // The server meets a connection only once its request is in, so requests sent back to
        // back on connections made beforehand reach the listener's queue together.
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int i = 0; i < 48; ++i)
            crowd.push_back(std::make_unique<RawClient>(port()));
        for (auto &client : crowd)
            ASSERT_TRUE(client->send(request));
        for (std::size_t i = 0; i < crowd.size(); ++i) {
            const RawReply reply = crowd[i]->readReply(std::chrono::seconds(10));
            ASSERT_TRUE(reply.member) << "round " << round << ", connection " << i << " unanswered";
            EXPECT_EQ(reply.text.rfind(R"({"payload":)", 0), 0u) << reply.text;
        }
    }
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
    EXPECT_EQ(rows[1]["user_id"], "99@discord") << "stored with the provider lower-cased";
    EXPECT_EQ(rows[1]["role"], "Warden");

    // "None" removes the role, and the removal is audited too.
    EXPECT_EQ(requestReply(port(), assignmentJson("7656@steam", "None")),
              R"({"payload":{"7656@steam":"None"}})");
    const auto left = assignments();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["user_id"], "99@discord");

    const auto log = audit();
    ASSERT_EQ(log.size(), 4u);
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::vector<std::tuple<std::string, nlohmann::json, nlohmann::json>> expected{
        {"7656@steam", nullptr, "Admin"},
        {"7656@steam", "Admin", "Builder"},
        {"99@discord", nullptr, "Warden"},
        {"7656@steam", "Builder", nullptr},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i]["user_id"], std::get<0>(expected[i]));
        EXPECT_EQ(log[i]["role_before"], std::get<1>(expected[i]));
        EXPECT_EQ(log[i]["role_after"], std::get<2>(expected[i]));
        EXPECT_EQ(log[i]["client_address"], "127.0.0.1");
        EXPECT_EQ(log[i]["server"], host) << "without --name, the host name";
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

// A reply larger than the sockets take at once: what the commit's own send could not place goes
// out after it, in order and whole, and nothing follows it.
TEST_F(ServerTest, AStoredAssignmentsLongReplyArrivesWholeThroughSmallBuffers)
{
    startServer({"--rate", "0", "--send-buffer", "4096", "--max-request-bytes", "131072"});
    std::mt19937 random(5);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    nlohmann::json payload = nlohmann::json::object();
    for (int i = 0; i < 600; ++i) { // about 31 KB of the 32 KB that one request may hold
        std::string id;
        for (int k = 0; k < 40; ++k)
            id += letters[random() % letters.size()];
        payload[id + "@steam"] = kRoles[static_cast<std::size_t>(i) % kRoles.size()];
    }
    const std::string member = encodeGzipMember(nlohmann::json{{"NetCode", 3}, {"payload", payload}}.dump());

    RawClient client(port(), "127.0.0.1", 2048);
    ASSERT_TRUE(client.send(member));
    const RawReply reply = client.readReply();
    ASSERT_TRUE(reply.member) << "closed=" << reply.closed << " timedOut=" << reply.timedOut;
    EXPECT_GT(encodeGzipMember(reply.text).size(), 16384u) << "the reply must outgrow the buffers";
    EXPECT_TRUE(nlohmann::json::parse(reply.text) == (nlohmann::json{{"payload", payload}}))
        << reply.text.substr(0, 200);
    EXPECT_FALSE(reply.more);
    client.halfClose();
    std::size_t after = 0;
    EXPECT_TRUE(client.waitForClose(std::chrono::seconds(20), &after));
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(assignments().size(), 600u);
}

// A client that is gone (reset) while its assignment waits for the disk: the assignment is stored
// all the same, the log says that its reply could not be sent, and the server goes on.
TEST_F(ServerTest, AClientGoneBeforeItsCommitIsStoredAndLoggedAsUnanswered)
{
    startServer({"--rate", "0", "--metrics", "127.0.0.1:0"});
    const std::uint16_t metrics = server->metricsPort();
    ASSERT_EQ(requestReply(port(), assignmentJson("0@steam", "Admin")), R"({"payload":{"0@steam":"Admin"}})");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    RawClient gone(port());
    ASSERT_TRUE(gone.send(encodeGzipMember(assignmentJson("5@steam", "Warden"))));
    // The server holds a connection once the request is read and handed to the writer.
    bool taken = false;
    for (int i = 0; i < 300 && !taken; ++i) {
        taken = parseMetrics(httpGet(metrics, "/metrics").body)["rolvane_open_connections"] >= 1;
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(taken);
    gone.reset();
    ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    std::string log;
    for (int i = 0; i < 1000 && log.find("reply not sent") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = serverLog();
    }
    EXPECT_NE(log.find(R"(netcode=3 outcome=ok detail="assign 1; reply not sent: )"), std::string::npos)
        << log;
    EXPECT_EQ(requestReply(port(), assignmentJson("6@steam", "Builder")),
              R"({"payload":{"6@steam":"Builder"}})");
    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["user_id"], "5@steam");
    EXPECT_EQ(rows[1]["role"], "Warden");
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
    EXPECT_EQ(rows[0]["user_id"], "a\"b\\c 名@steam");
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

// The reply to a request from [::1]: the member read up to the server's close, decompressed.
std::string requestReplyV6(std::uint16_t port, const std::string &json)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    std::string received, content;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string member = encodeGzipMember(json);
        (void)::send(fd, member.data(), member.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return inflateMember(received, content, 1 << 20) ? content : std::string();
}

TEST_F(ServerTest, RateRefusalsSayTheLimitAndWhatItCounts)
{
    // The limit as given, not rounded down to 0; an IPv6 client is counted by its /64.
    startServer({"--rate", "0.5", "--listen", "[::]:0", "--allow", "127.0.0.0/8", "--allow", "::1/128"});
    std::set<std::string> refusals;
    for (int i = 0; i < 3; ++i) {
        refusals.insert(errorOf(requestReply(port(), R"({"NetCode":1})")));
        refusals.insert(errorOf(requestReplyV6(port(), R"({"NetCode":1})")));
    }
    EXPECT_EQ(refusals,
              (std::set<std::string>{"", "too many requests: at most 0.5 per second from one address",
                                     "too many requests: at most 0.5 per second from one IPv6 /64 network"}));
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
    // Lines are written in batches (every 100 ms), so wait for them.
    std::string log;
    for (int i = 0; i < 1000 && log.find("netcode=7") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = serverLog();
    }
    EXPECT_NE(log.find("netcode=1 outcome=ok"), std::string::npos) << log;
    EXPECT_NE(log.find("netcode=7 outcome=error"), std::string::npos) << log;
}

TEST(ServerCommandLine, HelpDocumentsEveryFlag)
{
    const auto run = runServerTool({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char *flag :
         {"--listen", "--db", "--name", "--roles", "--allow", "--rate", "--idle-timeout", "--linger",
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
    // One past what the tool shows in full: a role more than it lists, a name longer than it shows
    // (a hundred characters, but the last one is a surrogate pair).
    std::ofstream many(dir + "/many.txt");
    many << "\n";
    for (int i = 1; i <= 1001; ++i)
        many << "Role " << i << "\n";
    many.close();
    std::ofstream(dir + "/long.txt") << "Admin\n\n" << std::string(99, 'a') << "\xf0\x9f\x98\x80\nVIP\n";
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
        {{"--roles", dir + "/many.txt", "--db", dir + "/a.db", "--listen", "127.0.0.1:0"},
         1,
         dir + "/many.txt: line 1002: more than 1000 roles: the tool lists at most 1000"},
        {{"--roles", dir + "/long.txt", "--db", dir + "/a.db", "--listen", "127.0.0.1:0"},
         1,
         dir + "/long.txt: line 3: the role name is 101 UTF-16 code units long: the tool shows names of at "
               "most 100"},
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
    ASSERT_EQ(sqlOn(dbPath, "PRAGMA user_version = 5"), "");
    const auto run = runServerTool({"--listen", "127.0.0.1:0", "--db", dbPath});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("schema version 5 is newer"), std::string::npos) << run.err;
}

// A write that fails halfway through a request of several entries: the request gets an error and
// leaves no trace, and the server goes on storing.
TEST_F(StoreTest, AWriteThatFailsHalfwayStoresNothingOfItsRequest)
{
    startServer();
    ASSERT_EQ(requestReply(port(), assignmentJson("0@steam", "Admin")), R"({"payload":{"0@steam":"Admin"}})");
    ASSERT_EQ(sqlOn(dbPath,
                    "CREATE TRIGGER fail_two BEFORE INSERT ON assignments WHEN NEW.user_id = '2@steam'"
                    " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"),
              "");
    struct Case {
        const char *name;
        std::string request;
    };
    const std::vector<Case> cases{
        {"the second of three entries",
         R"({"NetCode":3,"payload":{"1@steam":"Admin","2@steam":"Warden","3@steam":"Builder"}})"},
        {"the first entry, in another case",
         R"({"NetCode":3,"payload":{"2@STEAM":"Admin","4@steam":"Admin"}})"},
        {"after a removal", R"({"NetCode":3,"payload":{"0@steam":"None","2@steam":"Admin"}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(errorOf(requestReply(port(), c.request)).find("could not be stored: disk trouble"),
                  std::string::npos);
        const auto rows = assignments();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["user_id"], "0@steam");
        EXPECT_EQ(rows[0]["role"], "Admin");
        EXPECT_EQ(audit().size(), 1u);
    }
    EXPECT_EQ(requestReply(port(), assignmentJson("5@steam", "Warden")),
              R"({"payload":{"5@steam":"Warden"}})");
    EXPECT_EQ(assignments().size(), 2u);
    EXPECT_EQ(audit().size(), 2u);
}

// Requests that share one transaction: the one that fails is undone alone.
TEST_F(StoreTest, AFailingRequestDoesNotTakeItsNeighboursInTheSameCommit)
{
    startServer({"--rate", "0"});
    ASSERT_EQ(requestReply(port(), assignmentJson("0@steam", "Admin")), R"({"payload":{"0@steam":"Admin"}})");
    ASSERT_EQ(sqlOn(dbPath,
                    "CREATE TRIGGER fail_two BEFORE INSERT ON assignments WHEN NEW.user_id = '2@steam'"
                    " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"),
              "");
    // Another connection holds the write lock, so the requests queue up behind a first one and
    // go into the next transaction together once it is released.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    RawClient first(port());
    first.send(encodeGzipMember(assignmentJson("9@steam", "Admin")));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const char *id : {"1@steam", "2@steam", "3@steam"}) {
        clients.push_back(std::make_unique<RawClient>(port()));
        clients.back()->send(encodeGzipMember(assignmentJson(id, "Builder")));
    }
    // The loop has read them once a later request is answered.
    ASSERT_EQ(errorOf(requestReply(port(), R"({"NetCode":1})")), "");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(first.readReply().text, R"({"payload":{"9@steam":"Admin"}})");
    EXPECT_EQ(clients[0]->readReply().text, R"({"payload":{"1@steam":"Builder"}})");
    EXPECT_NE(errorOf(clients[1]->readReply().text).find("disk trouble"), std::string::npos);
    EXPECT_EQ(clients[2]->readReply().text, R"({"payload":{"3@steam":"Builder"}})");
    std::set<std::string> stored;
    for (const auto &row : assignments())
        stored.insert(row["user_id"].get<std::string>());
    EXPECT_EQ(stored, (std::set<std::string>{"0@steam", "1@steam", "3@steam", "9@steam"}));
    EXPECT_EQ(audit().size(), 4u);
}

// An assignment request of `count` new users numbered from `first`.
std::string manyUsers(int first, int count)
{
    std::string json = R"({"NetCode":3,"payload":{)";
    for (int i = first; i < first + count; ++i)
        json += (i > first ? "," : "") + std::string("\"") + std::to_string(i) + "@steam\":\"Admin\"";
    return json + "}}";
}

// The write-ahead log's size and its checkpoint sequence number, which changes each time the log
// starts again from its beginning; 0, 0 when there is none.
std::pair<std::uintmax_t, std::uint32_t> walState(const std::string &dbPath)
{
    std::ifstream in(dbPath + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    if (!in.read(reinterpret_cast<char *>(header), sizeof header))
        return {0, 0};
    std::error_code ec;
    return {std::filesystem::file_size(dbPath + "-wal", ec), std::uint32_t(header[12]) << 24 |
                                                                 std::uint32_t(header[13]) << 16 |
                                                                 std::uint32_t(header[14]) << 8 | header[15]};
}

// Once writes pause the log is copied into the database and the next commit starts it again from
// its beginning, writing over the file it has rather than growing a new one: a lone assignment
// after a pause then flushes only its pages.
TEST_F(StoreTest, APauseStartsTheLogAgainInTheFileItHas)
{
    startServer({"--rate", "0"});
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(errorOf(requestReply(port(), manyUsers(i * 200, 200))), "");
    const auto [size, sequence] = walState(dbPath);
    ASSERT_GT(size, 0u);
    // The pause's checkpoint: every frame of the log copied into the database (the shared-memory
    // index's frame count and copied count, in the machine's byte order).
    const auto checkpointed = [&] {
        std::ifstream in(dbPath + "-shm", std::ios::binary);
        char index[100] = {};
        if (!in.read(index, sizeof index))
            return false;
        std::uint32_t frames = 0, copied = 0;
        std::memcpy(&frames, index + 16, 4);
        std::memcpy(&copied, index + 96, 4);
        return copied == frames;
    };
    for (int i = 0; i < 3000 && !checkpointed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(checkpointed()) << "no checkpoint after the writes paused";
    ASSERT_EQ(errorOf(requestReply(port(), manyUsers(5000, 1))), "");
    const auto now = walState(dbPath);
    const bool restarted = now.second != sequence;
    ASSERT_TRUE(restarted) << "the log never started again";
    EXPECT_EQ(now.first, size) << "the log's file was cut and grown again";
    EXPECT_EQ(assignments().size(), 1001u);
}

// A log larger than the server keeps while idle (here: one that a reader kept from starting again)
// is emptied once writes pause, so a burst's log does not stay on disk.
TEST_F(StoreTest, ALargeLogIsEmptiedWhenWritesPause)
{
    startServer({"--rate", "0"});
    ASSERT_EQ(errorOf(requestReply(port(), manyUsers(0, 1))), "");
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM audit", nullptr, nullptr, nullptr),
              SQLITE_OK);
    int users = 1;
    while (walState(dbPath).first <= static_cast<std::uintmax_t>(server::SqliteStore::kWalReserve)) {
        ASSERT_EQ(errorOf(requestReply(port(), manyUsers(users, 1000))), "");
        users += 1000;
        ASSERT_LT(users, 200000) << "the log does not grow";
    }
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    bool emptied = false;
    for (int i = 0; i < 3000 && !emptied; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        emptied = walState(dbPath).first == 0;
    }
    EXPECT_TRUE(emptied) << walState(dbPath).first << " bytes left in the log";
    EXPECT_EQ(assignments().size(), static_cast<std::size_t>(users));
}

// A database of schema 1, where a user could be stored once per letter case of the provider.
TEST_F(StoreTest, SchemaOneMergesUsersThatDifferOnlyInTheProvidersCase)
{
    ASSERT_EQ(
        sqlOn(dbPath,
              "CREATE TABLE assignments (user_id TEXT PRIMARY KEY NOT NULL, role TEXT NOT NULL,"
              " updated_at TEXT NOT NULL, from_address TEXT NOT NULL) WITHOUT ROWID;"
              "CREATE TABLE audit (id INTEGER PRIMARY KEY, at TEXT NOT NULL, client_address TEXT NOT NULL,"
              " user_id TEXT NOT NULL, role_before TEXT, role_after TEXT);"
              "CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit"
              " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;"
              "CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit"
              " BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;"
              "INSERT INTO assignments VALUES ('1@STEAM', 'Admin', '2026-01-01T00:00:00.000Z', '10.0.0.1'),"
              " ('1@steam', 'Warden', '2026-02-01T00:00:00.000Z', '10.0.0.2'),"
              " ('Ab@Discord', 'Builder', '2026-01-05T00:00:00.000Z', '10.0.0.3');"
              "INSERT INTO audit (at, client_address, user_id, role_before, role_after) VALUES"
              " ('2026-01-01T00:00:00.000Z', '10.0.0.1', '1@STEAM', NULL, 'Admin'),"
              " ('2026-01-05T00:00:00.000Z', '10.0.0.3', 'Ab@Discord', NULL, 'Builder'),"
              " ('2026-02-01T00:00:00.000Z', '10.0.0.2', '1@steam', NULL, 'Warden');"
              "PRAGMA user_version = 1;"),
        "");
    startServer({"--name", "alpha"});
    const auto rows = assignments();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["user_id"], "1@steam");
    EXPECT_EQ(rows[0]["role"], "Warden") << "the most recently updated row wins";
    EXPECT_EQ(rows[1]["user_id"], "Ab@discord") << "the ID part keeps its case";
    const auto log = audit();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["user_id"], "1@steam");
    EXPECT_EQ(log[1]["user_id"], "Ab@discord");
    EXPECT_EQ(log[3]["user_id"], "1@steam");
    EXPECT_EQ(log[3]["role_before"], "Admin");
    EXPECT_EQ(log[3]["role_after"], "Warden");
    EXPECT_EQ(log[3]["client_address"], "schema 2 merge");
    EXPECT_NE(sqlOn(dbPath, "UPDATE audit SET role_after = 'x'").find("append-only"), std::string::npos);
    // One revocation now reaches the user whatever case it is written in.
    EXPECT_EQ(requestReply(port(), assignmentJson("1@STEAM", "None")), R"({"payload":{"1@STEAM":"None"}})");
    EXPECT_EQ(assignments().size(), 1u);
    // Rows from before schema 3 name no server; new ones name this one.
    const auto later = audit();
    ASSERT_EQ(later.size(), 5u);
    EXPECT_EQ(later[3]["server"], nullptr);
    EXPECT_EQ(later[4]["server"], "alpha");
}

} // namespace
} // namespace rolvane::test
