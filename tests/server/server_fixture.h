#pragma once
// Each test gets a fresh directory with a database and a roles file, and the real server
// process on 127.0.0.1 with a port of its own choosing. Built with ROLVANE_TEST_POSTGRES, the
// database is a fresh one in the throwaway PostgreSQL cluster that the CTest fixture started
// (scripts/pg-cluster), so the same tests cover both stores.

#include "raw_client.h"
#include "server_process.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace rolvane::test {

// The roles file of every test, blank line included; its order is not alphabetical on purpose.
inline const std::vector<std::string> kRoles{"Warden", "Admin", "Builder"};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // --listen 127.0.0.1:0 --db <dir>/roles.db --roles <dir>/roles.txt, then `extra`.
    void startServer(std::vector<std::string> extra = {});
    // SIGTERM (expecting a clean exit) and start again with the same flags.
    void restartServer();
    std::uint16_t port() const { return server->port(); }
    std::string serverLog() const;

    // The subcommands' lines, parsed.
    std::vector<nlohmann::json> assignments() const;
    std::vector<nlohmann::json> audit() const;

    // A SQLite file, or a postgresql:// URI.
    std::string dir, dbPath, rolesPath, logPath;
    std::vector<std::string> flags;
    // The server startServer() runs (e.g. its fault-hook build instead).
    std::string binary = serverBinary();
    std::unique_ptr<ServerProcess> server;
};

// The throwaway cluster's directory and its base URI (postgresql://rolvane@127.0.0.1:PORT); throws
// when no cluster runs, so that a missing PostgreSQL fails the tests.
std::string pgClusterDir();
std::string pgBaseUri(const std::string &clusterDir);
// A new empty database in the cluster: its URI.
std::string createPgDatabase(const std::string &baseUri);
void dropPgDatabase(const std::string &uri);
// Runs SQL on the database the URI names: empty, or the error.
std::string pgSql(const std::string &uri, const std::string &sql);

// {"NetCode":3,"payload":{"<id>":"<role>"}}
std::string assignmentJson(const std::string &userId, const std::string &role);

// The text of a reply's "error", or empty when the reply is no error object.
std::string errorOf(const std::string &reply);
// Polls `condition` until it holds or a generous deadline passes; false when it never did.
bool eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds patience = std::chrono::seconds(60));

// Asks for the role list in a loop, as the tool does, with a pause between requests; every answer
// that is not the list is kept.
class RoleListWatcher {
public:
    // One role-list request and its reply (or what went wrong).
    using Ask = std::function<std::string()>;
    RoleListWatcher(Ask ask, std::chrono::milliseconds pause);
    // The plain request from the system's address, 25 ms apart.
    explicit RoleListWatcher(std::uint16_t port);
    ~RoleListWatcher();
    RoleListWatcher(const RoleListWatcher &) = delete;
    RoleListWatcher &operator=(const RoleListWatcher &) = delete;

    // Waits until `more` further role lists have been answered; with `failFast`, false as soon as
    // any answer was not the list.
    bool answersMore(int more, bool failFast = true);
    std::vector<std::string> failures();

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::mutex mutex_;
    std::vector<std::string> failures_;
    std::thread thread_;
};

} // namespace rolvane::test
