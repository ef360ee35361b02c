#include "wal_checkpointer.h"

#include "log.h"

#include <algorithm>
#include <sqlite3.h>
#include <stdexcept>

namespace rolvane::server {

WalCheckpointer::WalCheckpointer(const std::string &path, CheckpointPolicy policy)
    : policy_(std::move(policy)), waitAt_(policy_.catchUpPages)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open a connection for checkpoints: " + message);
    }
    // A checkpoint flushes the log before it copies and the database after: as durable as the
    // writer's own checkpoints were.
    char *error = nullptr;
    if (sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        sqlite3_close(db_);
        throw std::runtime_error("cannot set up the connection for checkpoints: " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    served_.notify_all();
    if (thread_.joinable())
        thread_.join();
    sqlite3_close(db_);
}

void WalCheckpointer::committed(int logPages)
{
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (logPages < attempted_) // the log started again from its beginning
            attempted_ = 0;
        if (logPages < policy_.catchUpPages)
            waitAt_ = policy_.catchUpPages;
        stats_.logPages = logPages;
        stats_.largestLogPages = std::max(stats_.largestLogPages, logPages);
        start = logPages - attempted_ >= policy_.backlogPages;
    }
    if (start)
        wake_.notify_one();
}

void WalCheckpointer::beforeWrite()
{
    std::unique_lock lock(mutex_);
    if (stats_.logPages < waitAt_)
        return;
    // Served by a checkpoint that starts after this request, so while no commit runs: it copies
    // the whole log unless a reader holds part of it, and the next transaction then starts the log
    // again from its beginning.
    const auto ticket = ++requested_;
    wake_.notify_one();
    const bool done =
        served_.wait_for(lock, policy_.catchUpWait, [&] { return completed_ >= ticket || stopping_; });
    ++stats_.catchUpWaits;
    if (!done || !lastCaughtUp_)
        ++stats_.catchUpMisses;
    // Whatever the outcome, the next wait comes only after the log has grown as much again (or
    // once it has started again).
    waitAt_ = stats_.logPages + policy_.catchUpPages;
}

void WalCheckpointer::whileHeld(const std::function<void()> &work)
{
    {
        std::lock_guard hold(checkpointing_);
        work();
    }
    std::lock_guard lock(mutex_);
    attempted_ = 0;
    stats_.logPages = 0;
    waitAt_ = policy_.catchUpPages;
}

WalCheckpointer::Stats WalCheckpointer::stats()
{
    std::lock_guard lock(mutex_);
    return stats_;
}

void WalCheckpointer::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            return stopping_ || requested_ > completed_ ||
                   stats_.logPages - attempted_ >= policy_.backlogPages;
        });
        if (stopping_)
            return;
        const auto serving = requested_;
        const int seen = stats_.logPages;
        lock.unlock();
        int logged = 0;
        int copied = 0;
        int rc;
        {
            std::lock_guard hold(checkpointing_);
            if (policy_.beforeCheckpoint)
                policy_.beforeCheckpoint();
            rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
        }
        const std::string failure = rc == SQLITE_OK || rc == SQLITE_BUSY ? "" : sqlite3_errmsg(db_);
        lock.lock();
        ++stats_.checkpoints;
        // The next checkpoint waits for a new backlog past what this one saw, also when a reader
        // kept it from copying all of it: no checkpoint is retried in a loop while one is held.
        attempted_ = rc == SQLITE_OK ? std::max(logged, seen) : seen;
        lastCaughtUp_ = rc == SQLITE_OK && copied == logged;
        completed_ = serving;
        served_.notify_all();
        if (!failure.empty()) {
            lock.unlock();
            logLine("checkpoint failed: " + failure);
            lock.lock();
        }
    }
}

} // namespace rolvane::server
