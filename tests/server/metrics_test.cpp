// The metrics endpoint of the real server process: every request it answers or turns away moves
// exactly the counters it should, the page passes promtool's lint, and a hostile scraper gets
// nothing it should not.

#include "http_client.h"
#include "server_fixture.h"
#include "wire/gzip_member.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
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

    // With busyWhileMarker, the fault-hook build: its commit waits for a locked database while
    // busyMarker() exists.
    void start(bool busyWhileMarker = false)
    {
        if (busyWhileMarker) {
            binary = ROLVANE_SERVER_FAULTS_BINARY;
            ::setenv("ROLVANE_FAULT_BUSY_WHILE", busyMarker().c_str(), 1);
        }
        // With the marker, however slowly the requests that fill the queue are read, none is cut
        // off by the idle time-out (10 s otherwise, as by default).
        startServer({"--allow", "127.0.0.1/32", "--rate", "0", "--max-connections", "1000",
                     "--max-connections-per-address", "1000", "--metrics", "127.0.0.1:0", "--idle-timeout",
                     busyWhileMarker ? "86400" : "10"});
        ::unsetenv("ROLVANE_FAULT_BUSY_WHILE");
        metricsPort = server->metricsPort();
    }
    std::string busyMarker() const { return dir + "/busy-while"; }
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
         // The write lock held from another connection keeps the first commit waiting, for as long
         // as the marker exists, so the queue fills however slowly the requests arrive; released,
         // everything queued is stored.
         // The same request each time: the queue's budget counts each request's changes anyway.
         std::mt19937 random(7);
         const std::string member = encodeGzipMember(bigAssignment(random));
         std::ofstream(t.busyMarker()).put('\n');
         sqlite3 *db = nullptr;
         EXPECT_EQ(sqlite3_open(t.dbPath.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
         const double busyBefore = t.scrape()[refusals("commit_queue_full")];
         // Requests go on until the queue turns one away (a few dozen fill its bytes).
         std::vector<std::unique_ptr<RawClient>> clients;
         while (clients.size() < 400 && t.scrape()[refusals("commit_queue_full")] == busyBefore) {
             for (int i = 0; i < 10; ++i) {
                 clients.push_back(std::make_unique<RawClient>(t.port()));
                 clients.back()->send(member);
             }
         }
         EXPECT_TRUE(eventually([&] { return t.scrape()[refusals("commit_queue_full")] > busyBefore; }));
         sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         std::filesystem::remove(t.busyMarker());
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
         EXPECT_GT(ok, 0);
         EXPECT_EQ(failed, 0);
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
    start(/*busyWhileMarker=*/true);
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

    // Five role lists are counted on a page rendered after them (a page is reused for a second).
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(requestReply(port(), R"({"NetCode":1})").find("Warden"), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] { return parseMetrics(httpGet(metricsPort, "/metrics").body)[requests("1", "ok")] == 5; }, 10s));
}

// Scrapes within a second get the page rendered first, so that a flood of them costs one
// rendering a second: a role list answered between two quick scrapes shows only on a later page.
TEST_F(MetricsTest, APageIsReusedWithinASecond)
{
    start();
    bool reused = false;
    for (int i = 0; i < 5 && !reused; ++i) {
        const double before = scrape()[requests("1", "ok")];
        EXPECT_NE(requestReply(port(), R"({"NetCode":1})").find("Warden"), std::string::npos);
        reused = scrape()[requests("1", "ok")] == before;
    }
    EXPECT_TRUE(reused) << "every page was rendered afresh";
    EXPECT_TRUE(eventually([&] { return scrape()[requests("1", "ok")] >= 1; }, 10s));
}

// Hostile peers on the metrics port, each row kept up while a prober from another address asks for
// /healthz: every probe must be answered, and the hostile peers' own answers must arrive whole
// (never cut short by a reset).
TEST_F(MetricsTest, TheProberIsAnsweredWhateverOthersDo)
{
    startServer({"--allow", "127.0.0.0/8", "--rate", "20", "--metrics", "127.0.0.1:0"});
    metricsPort = server->metricsPort();
    const auto silent = [this](const std::vector<std::string> &addresses, int each) {
        auto held = std::make_shared<std::vector<std::unique_ptr<RawClient>>>();
        for (const auto &from : addresses)
            for (int i = 0; i < each; ++i) {
                held->push_back(std::make_unique<RawClient>(metricsPort, from));
                held->back()->send("GET /metr");
            }
        return std::shared_ptr<void>(held);
    };
    struct Hostile {
        const char *what;
        // Starts the hostile peers; they stay while what it returns lives.
        std::function<std::shared_ptr<void>()> start;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i)
        many.push_back("127.0.1." + std::to_string(i + 1));
    const std::vector<Hostile> rows{
        {"idle connections from one address, far past every cap", [&] { return silent({"127.0.0.5"}, 30); }},
        {"idle connections from many addresses, past the cap", [&] { return silent(many, 1); }},
        {"a scrape flood from one address",
         [this] {
             struct Flood {
                 std::atomic<bool> stop{false};
                 std::atomic<int> ok{0}, limited{0}, reset{0};
                 std::thread thread;
                 ~Flood()
                 {
                     stop = true;
                     thread.join();
                     EXPECT_GT(ok.load(), 0);
                     EXPECT_GT(limited.load(), 0) << "the rate limit never came";
                     EXPECT_EQ(reset.load(), 0);
                 }
             };
             auto flood = std::make_shared<Flood>();
             const auto port = metricsPort;
             flood->thread = std::thread([flood = flood.get(), port] {
                 for (int i = 0; i < 20000 && !flood->stop; ++i) {
                     const HttpReply r =
                         httpExchange(port, "GET /metrics HTTP/1.1\r\n\r\n", 10s, "127.0.0.6");
                     (r.status == 200 ? flood->ok : r.status == 429 ? flood->limited : flood->reset)++;
                 }
             });
             // The flood goes on while the prober asks: from past its rate on.
             EXPECT_TRUE(eventually([&] { return flood->limited > 0; }, 20s));
             return std::shared_ptr<void>(flood);
         }},
        {"pipelined, oversized and long requests",
         [this] {
             const struct {
                 const char *what;
                 std::string request;
                 int status;
             } requests[] = {
                 {"two requests at once",
                  "GET /healthz HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
                 {"a body behind the request",
                  "GET /healthz HTTP/1.1\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'b'), 200},
                 {"an endless header", "GET /healthz HTTP/1.1\r\nX: " + std::string(30000, 'a'), 431},
             };
             for (const auto &r : requests) {
                 SCOPED_TRACE(r.what);
                 const HttpReply reply = httpExchange(metricsPort, r.request, 10s, "127.0.0.7");
                 EXPECT_EQ(reply.status, r.status);
                 EXPECT_FALSE(reply.reset);
                 EXPECT_EQ(reply.body.find("HTTP/1.1"), std::string::npos) << "one reply only";
             }
             return std::shared_ptr<void>();
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const auto hostile = row.start();
        for (int i = 0; i < 5; ++i) {
            const HttpReply probe = httpExchange(metricsPort, "GET /healthz HTTP/1.1\r\n\r\n", 10s);
            EXPECT_EQ(probe.status, 200);
            EXPECT_EQ(probe.body, "ok\n");
        }
        EXPECT_NE(requestReply(port(), R"({"NetCode":1})").find("Warden"), std::string::npos);
    }
}

} // namespace
} // namespace rolvane::test
