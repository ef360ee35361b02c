// The metrics endpoint of the real server process: every request it answers or turns away moves
// exactly the counters it should, the page passes promtool's lint, and a hostile scraper gets
// nothing it should not.

#include "http_client.h"
#include "server_fixture.h"
#include "wire/gzip_member.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sqlite3.h>
#include <thread>

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;
using Moves = std::map<std::string, double>;
// A move of one or more, where the exact number is not the test's to know.
constexpr double kSomeMore = -1;

std::string requests(const char *netcode, const char *outcome)
{
    return std::string("rolvane_requests_total{netcode=\"") + netcode + "\",outcome=\"" + outcome + "\"}";
}

std::string latencyCount(const char *netcode)
{
    return std::string("rolvane_request_duration_seconds_count{netcode=\"") + netcode + "\"}";
}

std::string refusals(const char *cause)
{
    return std::string("rolvane_refusals_total{cause=\"") + cause + "\"}";
}

double sumOf(const std::map<std::string, double> &samples, const std::string &prefix)
{
    double sum = 0;
    for (const auto &[name, value] : samples)
        if (name.rfind(prefix, 0) == 0)
            sum += value;
    return sum;
}

// A large assignment: the most changes one request may carry (1000, with 32 KiB of ID and role text),
// so that the commit queue's budget (their text plus 128 bytes each) fills in about fifty requests.
std::string bigAssignment(std::mt19937 &random)
{
    std::string json = R"({"NetCode":3,"payload":{)";
    for (int i = 0; i < 1000; ++i) {
        std::string id;
        for (int c = 0; c < 12; ++c)
            id += "0123456789abcdef"[random() % 16];
        json += (i ? "," : "") + std::string("\"") + id + std::to_string(1000 + i) + "@steam\":\"Admin\"";
    }
    return json + "}}";
}

class MetricsTest : public ServerFixture {
public:
    using ServerFixture::dbPath;
    using ServerFixture::port;

    void start()
    {
        startServer({"--allow", "127.0.0.1/32", "--rate", "0", "--max-connections", "1000",
                     "--max-connections-per-address", "1000", "--metrics", "127.0.0.1:0"});
        metricsPort = server->metricsPort();
    }
    std::map<std::string, double> scrape()
    {
        const HttpReply reply = httpGet(metricsPort, "/metrics");
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
        page = reply.body;
        return parseMetrics(reply.body);
    }
    std::uint16_t metricsPort = 0;
    std::string page;
};

struct Row {
    const char *what;
    // Sends its requests; what each counter should have moved by.
    std::function<Moves(MetricsTest &)> send;
};

const Row kRows[] = {
    {"a role list",
     [](MetricsTest &t) {
         EXPECT_NE(requestReply(t.port(), R"({"NetCode":1})").find("Warden"), std::string::npos);
         return Moves{{requests("1", "ok"), 1}, {latencyCount("1"), 1}};
     }},
    {"an assignment",
     [](MetricsTest &t) {
         EXPECT_EQ(requestReply(t.port(), assignmentJson("7656@Steam", "Admin")),
                   R"({"payload":{"7656@Steam":"Admin"}})");
         return Moves{{requests("3", "ok"), 1},
                      {latencyCount("3"), 1},
                      {"rolvane_commit_duration_seconds_count", 1},
                      {"rolvane_commit_batch_requests_count", 1},
                      {"rolvane_commit_batch_requests_sum", 1}};
     }},
    {"bad requests",
     [](MetricsTest &t) {
         RawClient garbage(t.port());
         garbage.send("GET / HTTP/1.1\r\n\r\n");
         EXPECT_TRUE(garbage.readReply().member);
         EXPECT_NE(requestReply(t.port(), R"({"NetCode":7})").find("error"), std::string::npos);
         EXPECT_NE(requestReply(t.port(), R"({"NetCode":3,"payload":{"x":"Admin"}})").find("error"),
                   std::string::npos);
         return Moves{{requests("none", "error"), 1},  {latencyCount("none"), 1},
                      {requests("other", "error"), 1}, {latencyCount("other"), 1},
                      {requests("3", "error"), 1},     {latencyCount("3"), 1}};
     }},
    {"a refused address",
     [](MetricsTest &t) {
         EXPECT_NE(requestReply(t.port(), R"({"NetCode":1})", "127.0.0.2").find("address not allowed"),
                   std::string::npos);
         return Moves{{requests("none", "refused"), 1}, {refusals("not_allowed"), 1}};
     }},
    {"a connection closed without a request",
     [](MetricsTest &t) {
         {
             RawClient silent(t.port());
             silent.halfClose();
             EXPECT_TRUE(silent.waitForClose());
         }
         return Moves{{requests("none", "dropped"), 1}};
     }},
    {"a full commit queue",
     [](MetricsTest &t) {
         // The write lock held from another connection keeps the first commit waiting, so the
         // queue fills; released, everything queued is stored. (On a machine slow enough to take
         // the 5 s busy time-out first, the waiting commit fails instead: counted as errors.)
         // The same request each time: the queue's budget counts each request's changes anyway.
         std::mt19937 random(7);
         const std::string member = encodeGzipMember(bigAssignment(random));
         sqlite3 *db = nullptr;
         EXPECT_EQ(sqlite3_open(t.dbPath.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
         const double busyBefore = t.scrape()[refusals("commit_queue_full")];
         // Requests go on until the queue turns one away. A slow machine may take the commit's 5 s
         // busy time-out first: that commit fails, the next takes all that waits, and the queue
         // fills again from the requests still coming.
         std::vector<std::unique_ptr<RawClient>> clients;
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         while (clients.size() < 400 && std::chrono::steady_clock::now() < deadline) {
             for (int i = 0; i < 10; ++i) {
                 clients.push_back(std::make_unique<RawClient>(t.port()));
                 clients.back()->send(member);
             }
             if (t.scrape()[refusals("commit_queue_full")] > busyBefore)
                 break;
         }
         sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         double ok = 0, busy = 0, failed = 0;
         for (auto &client : clients) {
             const RawReply reply = client->readReply(30s);
             EXPECT_TRUE(reply.member);
             if (reply.text.find("busy") != std::string::npos)
                 ++busy;
             else if (reply.text.find("payload") != std::string::npos)
                 ++ok;
             else
                 ++failed;
         }
         EXPECT_GT(busy, 0);
         EXPECT_GT(ok + failed, 0);
         EXPECT_EQ(ok + busy + failed, static_cast<double>(clients.size()));
         return Moves{{requests("3", "ok"), ok},
                      {requests("3", "busy"), busy},
                      {requests("3", "error"), failed},
                      {latencyCount("3"), ok + busy + failed},
                      {refusals("commit_queue_full"), busy},
                      {"rolvane_commit_batch_requests_sum", ok + failed},
                      // One commit for the first request, one or more for the rest.
                      {"rolvane_commit_batch_requests_count", kSomeMore},
                      {"rolvane_commit_duration_seconds_count", kSomeMore}};
     }},
};

TEST_F(MetricsTest, EachRequestMovesExactlyItsCounters)
{
    start();
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.what);
        const auto before = scrape();
        ASSERT_EQ(before.count(requests("1", "ok")), 1u) << page;
        const Moves moves = row.send(*this);
        double expectedRequests = 0;
        for (const auto &[name, by] : moves)
            if (name.rfind("rolvane_requests_total", 0) == 0)
                expectedRequests += by;
        // A request is counted when its connection's work ends, which may come just after the
        // client saw its reply.
        std::map<std::string, double> after;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            after = scrape();
        } while (sumOf(after, "rolvane_requests_total") - sumOf(before, "rolvane_requests_total") <
                     expectedRequests &&
                 std::chrono::steady_clock::now() < deadline);
        for (const auto &[name, value] : after) {
            if (name.find("_bucket") != std::string::npos || name.find("_sum{") != std::string::npos ||
                name.rfind("rolvane_start_time", 0) == 0 ||
                name.rfind("rolvane_request_duration_seconds_sum", 0) == 0 ||
                name.rfind("rolvane_commit_duration_seconds_sum", 0) == 0)
                continue; // times vary
            const auto expected = moves.count(name) ? moves.at(name) : 0.0;
            const auto was = before.count(name) ? before.at(name) : 0.0;
            if (name == "rolvane_open_connections" || name == "rolvane_commit_queue_depth")
                continue; // gauges, checked below
            if (expected == kSomeMore)
                EXPECT_GE(value - was, 1) << name;
            else
                EXPECT_EQ(value - was, expected) << name;
        }
    }
    const auto last = scrape();
    EXPECT_EQ(last.at("rolvane_open_connections"), 0);
    EXPECT_EQ(last.at("rolvane_commit_queue_depth"), 0);
    EXPECT_EQ(last.at("rolvane_database_up"), 1);
    EXPECT_EQ(last.at("rolvane_roles"), 3);
    EXPECT_EQ(last.at("rolvane_build_info{version=\"" ROLVANE_VERSION "\"}"), 1);

    // The page as Prometheus's own linter reads it.
    const std::string tool = promtoolPath();
    ASSERT_FALSE(tool.empty()) << "promtool is not installed (Debian: prometheus)";
    const std::string file = dir + "/page.txt";
    std::ofstream(file) << page;
    const std::string output = dir + "/promtool.txt";
    EXPECT_EQ(std::system((tool + " check metrics < " + file + " > " + output + " 2>&1").c_str()), 0)
        << std::ifstream(output).rdbuf();
}

TEST_F(MetricsTest, HealthAndAHostileScraper)
{
    start();
    const HttpReply health = httpGet(metricsPort, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");

    struct Case {
        const char *what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"a POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"another path", "GET /../etc/passwd HTTP/1.1\r\n\r\n", 404},
        {"a query string", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200},
        {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", 200},
        {"no version", "GET /metrics\r\n\r\n", 400},
        {"a control character in the path", "GET /met\x01rics HTTP/1.1\r\n\r\n", 400},
        {"an endless header", "GET /metrics HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n", 431},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(httpExchange(metricsPort, c.request).status, c.status);
    }
    const HttpReply head = httpExchange(metricsPort, "HEAD /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    // Scrapers that connect and say nothing take only their few places: role lists go on, and once
    // they are gone the page is served again.
    {
        std::vector<std::unique_ptr<RawClient>> silent;
        for (int i = 0; i < 20; ++i)
            silent.push_back(std::make_unique<RawClient>(metricsPort));
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(requestReply(port(), R"({"NetCode":1})").find("Warden"), std::string::npos);
        EXPECT_EQ(httpGet(metricsPort, "/metrics").status, 0) << "every place is taken";
    }
    std::map<std::string, double> samples;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    HttpReply reply;
    while ((reply = httpGet(metricsPort, "/metrics")).status != 200 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(parseMetrics(reply.body).at(requests("1", "ok")), 5);
}

} // namespace
} // namespace rolvane::test
