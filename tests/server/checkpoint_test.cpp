// The SQLite store's checkpoints, taken on a thread of their own: commits go on while one is held,
// the write-ahead log stays bounded under a steady stream of commits, and a reader that keeps it
// from being emptied costs the writer a bounded number of waits, not one per commit.

#include "store/sqlite_store.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace rolvane::server {
namespace {

// Generous: a guard against a commit stuck behind a checkpoint, never a speed bound.
constexpr auto kPatience = std::chrono::seconds(60);

class CheckpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "rolvane-ckpt-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir + "/roles.db";
    }
    void TearDown() override
    {
        store.reset();
        std::filesystem::remove_all(dir);
    }

    void open(CheckpointPolicy policy)
    {
        auto opened = SqliteStore::open(path, "test", false, {}, std::move(policy));
        ASSERT_TRUE(opened) << opened.error();
        store = std::move(opened).value();
    }
    SqliteStore &sqlite() { return static_cast<SqliteStore &>(*store); }

    // One transaction of `users` assignments; false when any failed.
    bool commit(int users = 1)
    {
        std::vector<Change> changes;
        for (int i = 0; i < users; ++i)
            changes.push_back(
                {std::to_string(76561190000000000LL + next++) + "@steam", "Admin", "127.0.0.1"});
        const auto errors = store->apply({&changes}, "2026-12-18T07:00:00.000Z");
        return !errors.at(0);
    }
    std::uintmax_t walBytes() const { return std::filesystem::file_size(path + "-wal"); }

    std::string dir, path;
    std::unique_ptr<Store> store;
    long long next = 0;
};

TEST_F(CheckpointTest, CommitsGoOnWhileACheckpointIsHeld)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    CheckpointPolicy policy;
    policy.backlogPages = 8;
    policy.catchUpPages = 1 << 30; // no catch-up wait here: only the checkpoint itself
    policy.beforeCheckpoint = [&] {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    open(policy);
    auto heldAt = entered.get_future();

    // Past SQLite's own checkpoint threshold (1000 pages) while the checkpointer is held: the
    // writer neither waits for it nor checkpoints by itself.
    auto commits = std::async(std::launch::async, [&] {
        while (heldAt.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (!commit())
                return false;
        for (int i = 0; i < 60; ++i)
            if (!commit(100))
                return false;
        return true;
    });
    const bool finished = commits.wait_for(kPatience) == std::future_status::ready;
    const auto held = sqlite().checkpointStats();
    release.set_value();
    ASSERT_TRUE(finished) << "commits stopped behind the held checkpoint, or no checkpoint started";
    EXPECT_TRUE(commits.get());
    EXPECT_GT(held.logPages, 1000);
    EXPECT_EQ(held.logPages, held.largestLogPages) << "the log was emptied while the checkpointer was held";
    EXPECT_EQ(held.checkpoints, 0u);
    // Released, the held checkpoint ends, and the store closes with the checkpointer stopped.
    ASSERT_TRUE(commit());
    store.reset();
    EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "the last connection's close empties the log";
}

TEST_F(CheckpointTest, TheLogStaysBoundedUnderSteadyCommits)
{
    CheckpointPolicy policy;
    policy.backlogPages = 16;
    policy.catchUpPages = 64;
    policy.catchUpWait = kPatience;
    open(policy);
    constexpr int kCommits = 400; // each writes a few pages: many times the bound in all
    for (int i = 0; i < kCommits; ++i)
        ASSERT_TRUE(commit()) << i;
    const auto stats = sqlite().checkpointStats();
    // One transaction past the bound at most: the next one waits until the log can start again.
    constexpr int kOneTransaction = 16;
    EXPECT_GT(stats.checkpoints, 0u);
    EXPECT_LE(stats.largestLogPages, policy.catchUpPages + kOneTransaction);
    EXPECT_LE(walBytes(),
              static_cast<std::uintmax_t>(policy.catchUpPages + kOneTransaction) * (4096 + 24) + 32);
    EXPECT_EQ(stats.catchUpMisses, 0u);
    // Nothing written was lost on the way.
    int rows = 0;
    ASSERT_TRUE(store->forEachAssignment([&](const AssignmentRow &) { ++rows; }));
    EXPECT_EQ(rows, kCommits);
}

TEST_F(CheckpointTest, AReaderHoldingTheLogCostsABoundedNumberOfWaits)
{
    CheckpointPolicy policy;
    policy.backlogPages = 16;
    policy.catchUpPages = 64;
    policy.catchUpWait = kPatience; // the wait ends when the checkpoint does, not by the clock
    open(policy);
    ASSERT_TRUE(commit());

    // Another process reading a snapshot keeps every checkpoint from copying the whole log.
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM assignments;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    while (sqlite().checkpointStats().logPages < 4 * policy.catchUpPages)
        ASSERT_TRUE(commit());
    const auto held = sqlite().checkpointStats();
    EXPECT_GE(held.catchUpMisses, 1u);
    // At most one wait each time the log has grown by the bound, not one per commit.
    EXPECT_LE(held.catchUpWaits, static_cast<std::uint64_t>(held.largestLogPages / policy.catchUpPages));

    // The reader gone, the log is emptied and starts again within the next bound's worth.
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(reader);
    bool emptied = false;
    for (int i = 0; i < 1000 && !emptied; ++i) {
        ASSERT_TRUE(commit());
        emptied = sqlite().checkpointStats().logPages < policy.catchUpPages;
    }
    EXPECT_TRUE(emptied) << "the log held " << sqlite().checkpointStats().logPages << " pages";
}

} // namespace
} // namespace rolvane::server
