#include "server_fixture.h"

#include "wire/requests.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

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

std::string assignmentJson(const std::string &userId, const std::string &role)
{
    return assignmentRequestText({{userId, role}});
}

void ServerFixture::SetUp()
{
    char pattern[] = "/tmp/rolvane-server-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    dbPath = dir + "/roles.db";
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
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void ServerFixture::startServer(std::vector<std::string> extra)
{
    flags = {"--listen", "127.0.0.1:0", "--db", dbPath, "--roles", rolesPath};
    flags.insert(flags.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(flags, logPath);
}

void ServerFixture::restartServer()
{
    ASSERT_EQ(server->terminate(), 0) << serverLog();
    server = std::make_unique<ServerProcess>(flags, logPath);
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

} // namespace rolvane::test
