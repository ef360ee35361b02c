#include "server_fixture.h"

#include "wire/requests.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <libpq-fe.h>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <thread>
#include <unistd.h>

namespace rolvane::test {
namespace {

std::vector<nlohmann::json> parseLines(const ToolRun &run)
{
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<nlohmann::json> rows;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        rows.push_back(nlohmann::json::parse(line));
    return rows;
}

} // namespace

std::string pgClusterDir()
{
    const char *dir = std::getenv("ROLVANE_TEST_PG_DIR");
    if (!dir || !*dir)
        throw std::runtime_error("ROLVANE_TEST_PG_DIR is not set: no PostgreSQL cluster for the tests");
    return dir;
}

std::string pgBaseUri(const std::string &clusterDir)
{
    std::ifstream in(clusterDir + "/uri");
    std::string uri;
    if (!std::getline(in, uri) || uri.empty())
        throw std::runtime_error("no PostgreSQL cluster runs in " + clusterDir +
                                 " (scripts/pg-cluster start)");
    return uri;
}

std::string pgSql(const std::string &uri, const std::string &sql)
{
    PGconn *conn = PQconnectdb(uri.c_str());
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PGresult *result = PQexec(conn, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            error = PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(conn);
    return error;
}

std::string createPgDatabase(const std::string &baseUri)
{
    static std::atomic<int> counter{0};
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const auto error = pgSql(baseUri + "/postgres", "CREATE DATABASE " + name);
    if (!error.empty())
        throw std::runtime_error("cannot create a test database: " + error);
    return baseUri + "/" + name;
}

void dropPgDatabase(const std::string &uri)
{
    const auto slash = uri.rfind('/');
    pgSql(uri.substr(0, slash) + "/postgres",
          "DROP DATABASE IF EXISTS " + uri.substr(slash + 1) + " WITH (FORCE)");
}

std::string assignmentJson(const std::string &userId, const std::string &role)
{
    return assignmentRequestText({{userId, role}});
}

void ServerFixture::SetUp()
{
    char pattern[] = "/tmp/rolvane-server-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
#ifdef ROLVANE_TEST_POSTGRES
    try {
        dbPath = createPgDatabase(pgBaseUri(pgClusterDir()));
    } catch (const std::exception &e) {
        FAIL() << e.what();
    }
#else
    dbPath = dir + "/roles.db";
#endif
    rolesPath = dir + "/roles.txt";
    logPath = dir + "/server.log";
    std::ofstream(rolesPath) << "Warden\nAdmin\n\nBuilder\n";
}

void ServerFixture::TearDown()
{
    if (server) {
        EXPECT_EQ(server->terminate(), 0) << "the server did not stop cleanly; its log:\n" << serverLog();
        server.reset();
    }
    if (HasFailure())
        std::cerr << "server log:\n" << serverLog();
#ifdef ROLVANE_TEST_POSTGRES
    if (!dbPath.empty())
        dropPgDatabase(dbPath);
#endif
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void ServerFixture::startServer(std::vector<std::string> extra)
{
    flags = {"--listen", "127.0.0.1:0", "--db", dbPath, "--roles", rolesPath};
    flags.insert(flags.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(flags, logPath, binary);
}

void ServerFixture::restartServer()
{
    ASSERT_EQ(server->terminate(), 0) << serverLog();
    server = std::make_unique<ServerProcess>(flags, logPath, binary);
}

std::string ServerFixture::serverLog() const
{
    std::ifstream in(logPath);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<nlohmann::json> ServerFixture::assignments() const
{
    return parseLines(runServerTool({"assignments", "--db", dbPath}));
}

std::vector<nlohmann::json> ServerFixture::audit() const
{
    return parseLines(runServerTool({"audit", "--db", dbPath}));
}

std::string errorOf(const std::string &reply)
{
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    return json.is_object() && json.contains("error") && json["error"].is_string()
               ? json["error"].get<std::string>()
               : std::string();
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

RoleListWatcher::RoleListWatcher(Ask ask, std::chrono::milliseconds pause)
    : thread_([this, ask = std::move(ask), pause] {
          while (!stop_) {
              std::string reply;
              try {
                  reply = ask();
              } catch (const std::exception &e) {
                  reply = e.what();
              }
              if (reply.rfind(R"({"payload":{")", 0) == 0) {
                  ++answered_;
              } else {
                  std::lock_guard lock(mutex_);
                  failures_.push_back(reply.substr(0, 200));
              }
              std::this_thread::sleep_for(pause);
          }
      })
{
}

RoleListWatcher::RoleListWatcher(std::uint16_t port)
    : RoleListWatcher(
          [this, port] { return requestReply(port, R"({"NetCode":1})", [this] { return !stop_; }); },
          std::chrono::milliseconds(25))
{
}

RoleListWatcher::~RoleListWatcher()
{
    stop_ = true;
    thread_.join();
}

bool RoleListWatcher::answersMore(int more, bool failFast)
{
    const int target = answered_ + more;
    const auto failed = [&] { return failFast && !failures().empty(); };
    return eventually([&] { return answered_ >= target || failed(); }) && !failed();
}

std::vector<std::string> RoleListWatcher::failures()
{
    std::lock_guard lock(mutex_);
    return failures_;
}

} // namespace rolvane::test
