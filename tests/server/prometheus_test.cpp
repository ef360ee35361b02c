// A real Prometheus scrapes the real server on PostgreSQL, with the example alert rules loaded:
// the request counters arrive with their labels, `up` is 1, and when the server's database becomes
// unreachable the database alert fires.

#include "http_client.h"
#include "server_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace rolvane::test {
namespace {

using namespace std::chrono_literals;

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string urlEncoded(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.')
            out += static_cast<char>(c);
        else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Prometheus as a child process on a loopback port of its own, with a data directory of its own.
class Prometheus {
public:
    Prometheus(const std::string &dir, const std::string &config)
    {
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
            port_ = freePort();
            std::vector<std::string> args{
                "/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            const std::string log = dir + "/prometheus.log";
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
                pid_ = -1;
            posix_spawn_file_actions_destroy(&actions);
            // Ready, or gone (its port was taken meanwhile: another try).
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (pid_ > 0 && httpGet(port_, "/-/ready").status != 200) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    stop();
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    ~Prometheus() { stop(); }
    bool running() const { return pid_ > 0; }
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i)
            std::this_thread::sleep_for(10ms);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, WNOHANG);
        pid_ = -1;
    }
    // The result vector of an instant query.
    nlohmann::json query(const std::string &expression)
    {
        const HttpReply reply = httpGet(port_, "/api/v1/query?query=" + urlEncoded(expression));
        const auto json = nlohmann::json::parse(reply.body, nullptr, false);
        if (!json.is_object() || json.value("status", "") != "success")
            return nlohmann::json::array();
        return json["data"]["result"];
    }
    nlohmann::json alerts()
    {
        const auto json = nlohmann::json::parse(httpGet(port_, "/api/v1/alerts").body, nullptr, false);
        return json.is_object() && json.contains("data") ? json["data"]["alerts"] : nlohmann::json::array();
    }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

template <typename Condition> bool eventually(Condition condition, std::chrono::seconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class PrometheusTest : public ServerFixture {};

TEST_F(PrometheusTest, ScrapesTheServerAndTheDatabaseAlertFires)
{
    startServer({"--metrics", "127.0.0.1:0", "--name", "scraped"});
    const std::uint16_t metricsPort = server->metricsPort();
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(requestReply(port(), R"({"NetCode":1})").find("Warden"), std::string::npos);
    ASSERT_EQ(requestReply(port(), assignmentJson("7656@Steam", "Admin")),
              R"({"payload":{"7656@Steam":"Admin"}})");

    // The repository's alert rules, their hold times cut so that the test need not wait minutes.
    std::ifstream in(ROLVANE_ALERT_RULES);
    std::stringstream rules;
    rules << in.rdbuf();
    ASSERT_FALSE(rules.str().empty()) << ROLVANE_ALERT_RULES;
    std::ofstream(dir + "/rules.yml")
        << std::regex_replace(rules.str(), std::regex("for: [0-9]+[smh]"), "for: 0s");
    std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                              "  scrape_interval: 250ms\n"
                                              "  scrape_timeout: 200ms\n"
                                              "  evaluation_interval: 250ms\n"
                                              "rule_files:\n"
                                              "  - "
                                           << dir
                                           << "/rules.yml\n"
                                              "scrape_configs:\n"
                                              "  - job_name: rolvane\n"
                                              "    static_configs:\n"
                                              "      - targets: ['127.0.0.1:"
                                           << metricsPort << "']\n";
    Prometheus prometheus(dir, dir + "/prometheus.yml");
    ASSERT_TRUE(prometheus.running()) << std::ifstream(dir + "/prometheus.log").rdbuf();

    // Two scrape intervals and more: the target is up and the counters are there with their labels.
    ASSERT_TRUE(eventually(
        [&] {
            const auto up = prometheus.query("up{job=\"rolvane\"}");
            return up.size() == 1 && up[0]["value"][1] == "1";
        },
        30s));
    const auto lists = prometheus.query("rolvane_requests_total{netcode=\"1\",outcome=\"ok\"}");
    ASSERT_EQ(lists.size(), 1u) << lists.dump();
    EXPECT_EQ(lists[0]["value"][1], "3");
    EXPECT_EQ(lists[0]["metric"]["job"], "rolvane");
    const auto all = prometheus.query("rolvane_requests_total");
    EXPECT_EQ(all.size(), 20u) << "4 NetCode labels by 5 outcomes";
    for (const auto &series : all) {
        EXPECT_TRUE(series["metric"].contains("netcode"));
        EXPECT_TRUE(series["metric"].contains("outcome"));
    }
    EXPECT_EQ(prometheus.query("rolvane_database_up")[0]["value"][1], "1");
    EXPECT_TRUE(prometheus.alerts().empty()) << prometheus.alerts().dump();

    // The database goes away: no new connection is allowed, and the server's own is ended.
    const auto slash = dbPath.rfind('/');
    const std::string adminUri = dbPath.substr(0, slash) + "/postgres";
    const std::string database = dbPath.substr(slash + 1);
    ASSERT_EQ(pgSql(adminUri, "ALTER DATABASE " + database + " ALLOW_CONNECTIONS false"), "");
    ASSERT_EQ(pgSql(adminUri, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                  database + "' AND pid <> pg_backend_pid()"),
              "");
    EXPECT_TRUE(eventually([&] { return httpGet(metricsPort, "/healthz").status == 503; }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto &alert : prometheus.alerts())
                if (alert["labels"]["alertname"] == "RolvaneDatabaseDown" && alert["state"] == "firing")
                    return true;
            return false;
        },
        30s))
        << prometheus.alerts().dump();

    // Back again: the server reconnects by itself and says so.
    ASSERT_EQ(pgSql(adminUri, "ALTER DATABASE " + database + " ALLOW_CONNECTIONS true"), "");
    EXPECT_TRUE(eventually([&] { return httpGet(metricsPort, "/healthz").status == 200; }, 20s));
    // A page is reused for up to a second: the one rendered after the reconnect.
    std::map<std::string, double> page;
    EXPECT_TRUE(eventually(
        [&] {
            page = parseMetrics(httpGet(metricsPort, "/metrics").body);
            return page["rolvane_database_up"] == 1;
        },
        20s));
    EXPECT_EQ(page.at("rolvane_database_reconnects_total"), 1);
    prometheus.stop();
}

} // namespace
} // namespace rolvane::test
