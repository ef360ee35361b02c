// Durability: concurrent assignments while the server is killed with SIGKILL at random moments;
// every assignment that a client saw acknowledged must be in the database after a restart.

#include "server_fixture.h"

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace rolvane::test {
namespace {

class DurabilityTest : public ServerFixture {
protected:
    void acknowledgedSurviveKills();
};

TEST_F(DurabilityTest, AcknowledgedAssignmentsSurviveSigkill)
{
    acknowledgedSurviveKills();
}

#ifdef ROLVANE_SERVER_FAULTS_BINARY
// The same with a checkpoint every few pages (the fault-hook build), so that nearly every kill
// lands while the checkpointer copies the log into the database or flushes it.
TEST_F(DurabilityTest, AcknowledgedAssignmentsSurviveSigkillDuringCheckpoints)
{
    binary = ROLVANE_SERVER_FAULTS_BINARY;
    ::setenv("ROLVANE_FAULT_CHECKPOINT_PAGES", "4", 1);
    acknowledgedSurviveKills();
    ::unsetenv("ROLVANE_FAULT_CHECKPOINT_PAGES");
}
#endif

void DurabilityTest::acknowledgedSurviveKills()
{
    constexpr int kRounds = 4;
    constexpr int kClients = 8;
    std::mt19937 random(std::random_device{}());
    std::set<std::string> acknowledged;
    std::mutex mutex;
    startServer({"--rate", "0"});
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t serverPort = port();
        std::atomic<bool> killed{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int n = 0; !killed; ++n) {
                    const std::string id = "r" + std::to_string(round) + "c" + std::to_string(c) + "n" +
                                           std::to_string(n) + "@steam";
                    const std::string role = kRoles[static_cast<std::size_t>(n) % kRoles.size()];
                    std::string reply;
                    try {
                        reply = requestReply(serverPort, assignmentJson(id, role));
                    } catch (const std::exception &) {
                        return; // refused: the server is gone
                    }
                    if (reply == R"({"payload":{")" + id + R"(":")" + role + R"("}})") {
                        std::lock_guard lock(mutex);
                        acknowledged.insert(id + "=" + role);
                    }
                }
            });
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution(100, 500)(random)));
        server->kill();
        killed = true;
        for (auto &client : clients)
            client.join();
        server = std::make_unique<ServerProcess>(flags, logPath, binary);

        std::set<std::string> stored;
        for (const auto &row : assignments())
            stored.insert(row["user_id"].get<std::string>() + "=" + row["role"].get<std::string>());
        std::lock_guard lock(mutex);
        for (const auto &entry : acknowledged)
            EXPECT_TRUE(stored.count(entry)) << "acknowledged but lost: " << entry;
    }
    std::lock_guard lock(mutex);
    EXPECT_GT(acknowledged.size(), 0u);
    RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
}

} // namespace
} // namespace rolvane::test
