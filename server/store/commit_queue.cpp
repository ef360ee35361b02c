#include "commit_queue.h"

#include "log.h"

#include <algorithm>

namespace rolvane::server {
namespace {
// Bounds one transaction, so a flood of requests still gets replies in steady steps.
constexpr std::size_t kMaxJobsPerCommit = 512;
// What a change costs in memory besides its text.
constexpr std::size_t kChangeOverhead = 128;
// A pause in writes this long empties the write-ahead log.
constexpr auto kIdleBeforeCheckpoint = std::chrono::seconds(1);
// Pauses between attempts to reach a lost database: doubling from the first to the last.
constexpr auto kFirstReconnectPause = std::chrono::milliseconds(100);
constexpr auto kLastReconnectPause = std::chrono::milliseconds(5000);
// While idle, a lost database connection is looked for this often (without a round trip) and made
// again, so that its loss shows on the metrics page before an assignment meets it.
constexpr auto kIdleCheck = std::chrono::seconds(1);
// Why a request queued when the server stopped was not stored.
constexpr const char *kStopping = "the server is stopping: nothing was stored";
} // namespace

CommitQueue::CommitQueue(Store &store) : CommitQueue(store, Limits{}) {}

CommitQueue::CommitQueue(Store &store, Limits limits)
    : store_(store), limits_(limits), thread_([this] { run(); })
{
}

CommitQueue::~CommitQueue()
{
    stop();
}

std::optional<std::string> CommitQueue::submit(std::vector<Change> changes, Done done, Early early)
{
    std::size_t bytes = 0;
    for (const auto &change : changes)
        bytes += change.userId.size() + change.role.size() + change.address.size() + kChangeOverhead;
    {
        std::lock_guard lock(mutex_);
        if (unreachable_)
            return "the assignment could not be stored: " + *unreachable_ + ": nothing was stored";
        if (abandoning_)
            return std::string(kStopping);
        if (stopping_ || jobs_.size() >= limits_.maxJobs || queuedBytes_ + bytes > limits_.maxBytes)
            return std::string(kBusy);
        queuedBytes_ += bytes;
        jobs_.push_back({std::move(changes), std::move(done), std::move(early), bytes});
    }
    wake_.notify_one();
    return std::nullopt;
}

bool CommitQueue::recover()
{
    auto pause = kFirstReconnectPause;
    for (;;) {
        std::vector<Job> waiting;
        {
            std::unique_lock lock(mutex_);
            // Requests queued before the loss was known are not kept waiting for the database.
            for (; !jobs_.empty(); jobs_.pop_front()) {
                queuedBytes_ -= jobs_.front().bytes;
                waiting.push_back(std::move(jobs_.front()));
            }
        }
        if (!waiting.empty()) {
            std::vector<std::optional<std::string>> errors(waiting.size(), "the database is unreachable");
            deliver(std::move(waiting), std::move(errors));
        }
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, pause, [this] { return stopping_; }))
                return false;
        }
        const auto connected = store_.reconnect();
        if (connected) {
            std::lock_guard lock(mutex_);
            unreachable_.reset();
            stats_.reconnects.fetch_add(1, std::memory_order_relaxed);
            stats_.databaseUp.store(true, std::memory_order_relaxed);
            logLine("the database is reachable again");
            return true;
        }
        logLine("cannot reach the database: " + connected.error());
        pause = std::min(pause * 2, kLastReconnectPause);
    }
}

void CommitQueue::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

std::size_t CommitQueue::depth()
{
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

void CommitQueue::markLost()
{
    {
        std::lock_guard lock(mutex_);
        unreachable_ = "the database is unreachable";
    }
    stats_.databaseUp.store(false, std::memory_order_relaxed);
    logLine("lost the connection to the database; reconnecting");
}

void CommitQueue::probe()
{
    if (store_.alive())
        return;
    // Requests are not refused on this alone: the next batch also tries to connect again first, so
    // a database restarted meanwhile costs no request.
    const bool wasUp = stats_.databaseUp.load(std::memory_order_relaxed);
    const auto connected = store_.reconnect();
    if (connected) {
        stats_.reconnects.fetch_add(1, std::memory_order_relaxed);
        stats_.databaseUp.store(true, std::memory_order_relaxed);
        logLine("the database closed the connection; connected again");
        return;
    }
    stats_.databaseUp.store(false, std::memory_order_relaxed);
    if (wasUp)
        logLine("cannot reach the database: " + connected.error());
}

void CommitQueue::dropQueued()
{
    // Failed here and now, not when the commit under way ends: that may wait for a lock for long.
    std::vector<Job> queued;
    {
        std::lock_guard lock(mutex_);
        abandoning_ = true;
        for (; !jobs_.empty(); jobs_.pop_front()) {
            queuedBytes_ -= jobs_.front().bytes;
            queued.push_back(std::move(jobs_.front()));
        }
    }
    wake_.notify_one();
    if (!queued.empty()) {
        std::vector<std::optional<std::string>> errors(queued.size(), kStopping);
        deliver(std::move(queued), std::move(errors));
    }
}

void CommitQueue::run()
{
    // The database's state is known from the start, not only after the first idle second.
    probe();
    bool written = false; // since the last checkpoint
    for (;;) {
        std::vector<Job> batch;
        bool drop = false;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [this] { return stopping_ || !jobs_.empty(); };
            if (written && !wake_.wait_for(lock, kIdleBeforeCheckpoint, ready)) {
                // Writes have paused: empty the write-ahead log now rather than at the next write.
                lock.unlock();
                if (const auto done = store_.idle(); !done)
                    logLine("checkpoint failed: " + done.error());
                written = false;
                continue;
            }
            if (!wake_.wait_for(lock, kIdleCheck, ready)) {
                lock.unlock();
                probe();
                continue;
            }
            if (jobs_.empty())
                return;
            drop = abandoning_;
            while (!jobs_.empty() && (drop || batch.size() < kMaxJobsPerCommit)) {
                queuedBytes_ -= jobs_.front().bytes;
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
        }
        if (drop) {
            std::vector<std::optional<std::string>> errors(batch.size(), kStopping);
            deliver(std::move(batch), std::move(errors));
            continue;
        }
        std::vector<const std::vector<Change> *> groups;
        groups.reserve(batch.size());
        for (const auto &job : batch)
            groups.push_back(&job.changes);
        const auto started = std::chrono::steady_clock::now();
        auto errors = store_.apply(groups, isoTime(std::chrono::system_clock::now()));
        stats_.commitSeconds.observe(
            kLatencyBounds,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        stats_.batch.observe(Metrics::kBatchBounds, static_cast<double>(batch.size()));
        if (!store_.lost() && !stats_.databaseUp.load(std::memory_order_relaxed)) {
            // The batch connected again by itself after the idle check had found the database gone.
            stats_.reconnects.fetch_add(1, std::memory_order_relaxed);
            stats_.databaseUp.store(true, std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (errors[i])
                logLine("commit of " + std::to_string(batch[i].changes.size()) +
                        " changes failed: " + *errors[i]);
        written = true;
        deliver(std::move(batch), std::move(errors));
        if (store_.lost()) {
            // Until the database is back, requests are refused at once; those queued meanwhile
            // fail at once in the store.
            markLost();
            if (!recover())
                written = false;
        }
    }
}

void CommitQueue::deliver(std::vector<Job> batch, std::vector<std::optional<std::string>> errors)
{
    // Each completion is guarded on its own: one that throws must not keep the rest of its batch
    // from their replies (and from giving back their places and descriptors).
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i].early)
            try {
                batch[i].early(errors[i]);
            } catch (const std::exception &e) {
                logLine(std::string("a commit's early reply failed: ") + e.what());
            }
    auto completions = [batch = std::make_shared<std::vector<Job>>(std::move(batch)),
                        errors =
                            std::make_shared<std::vector<std::optional<std::string>>>(std::move(errors))] {
        for (std::size_t i = 0; i < batch->size(); ++i)
            try {
                (*batch)[i].done((*errors)[i]);
            } catch (const std::exception &e) {
                logLine(std::string("a commit's completion failed: ") + e.what());
            }
    };
    if (delivery_)
        delivery_(std::move(completions));
    else
        completions();
}

} // namespace rolvane::server
