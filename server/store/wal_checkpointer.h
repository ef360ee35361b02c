#pragma once
// Checkpoints of the SQLite store's write-ahead log, taken on a thread and a connection of their
// own, so that no commit waits while a checkpoint writes pages back into the database file and
// flushes it. The writer's connection takes no checkpoints of its own while writes flow; it tells
// this one the log's size after each commit.
//
// A passive checkpoint copies what the log holds without stopping the writer, but the log only
// starts again from its beginning when a checkpoint has copied all of it before the next write
// begins, which a steady stream of commits never allows. So once the log has grown past a bound,
// the writer pauses before its next transaction until one checkpoint has caught up (at most a
// bounded time): one short pause per bound's worth of log instead of one full checkpoint on the
// writer per thousand pages. When a reader holds the log (another process reading a snapshot),
// no checkpoint can catch up; the writer then waits again only after the log has grown by as much
// again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace rolvane::server {

struct CheckpointPolicy {
    // A passive checkpoint starts once this many pages of the log are not yet in the database.
    int backlogPages = 256;
    // Once the log holds this many pages, the writer waits for a checkpoint to catch up.
    int catchUpPages = 4096;
    // At most this long; then the writer goes on and the log grows.
    std::chrono::milliseconds catchUpWait{2000};
    // Tests: runs on the checkpointer's thread before each of its checkpoints.
    std::function<void()> beforeCheckpoint;
};

class WalCheckpointer {
public:
    // Opens a connection of its own to the database at path; throws std::runtime_error.
    WalCheckpointer(const std::string &path, CheckpointPolicy policy);
    // Stops the thread (finishing the checkpoint under way) and closes the connection.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer &) = delete;
    WalCheckpointer &operator=(const WalCheckpointer &) = delete;

    // The writer, after each commit: the log's size in pages. Does not block on a checkpoint.
    void committed(int logPages);
    // The writer, before each transaction: waits for a checkpoint to catch up once the log has
    // grown past the bound.
    void beforeWrite();
    // The writer while writes pause: runs work (a checkpoint on the writer's own connection) with
    // no checkpoint of this thread under way, then notes that the log starts again empty.
    void whileHeld(const std::function<void()> &work);

    struct Stats {
        std::uint64_t checkpoints = 0;   // passive checkpoints taken
        std::uint64_t catchUpWaits = 0;  // times the writer waited
        std::uint64_t catchUpMisses = 0; // of those, ended without the log copied whole
        int logPages = 0;                // after the last commit
        int largestLogPages = 0;         // since the store opened
    };
    Stats stats();

private:
    void run();

    const CheckpointPolicy policy_;
    sqlite3 *db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_, served_;
    bool stopping_ = false;
    int attempted_ = 0;           // log size the last checkpoint started from
    int waitAt_;                  // log size at which the writer next waits
    std::uint64_t requested_ = 0; // catch-ups the writer asked for
    std::uint64_t completed_ = 0; // of those, the latest a finished checkpoint started after
    bool lastCaughtUp_ = false;   // the last checkpoint copied the whole log
    Stats stats_;
    std::mutex checkpointing_; // held while any checkpoint of the database runs in this process
    std::thread thread_;
};

} // namespace rolvane::server
