#pragma once
// Group commit on a writer thread. The event loop never waits for the disk: it hands each
// request's changes over and is called back once they are durable. Requests that arrive while
// a commit is running are gathered into the next transaction, so one fsync serves them all.
// The queue is bounded in jobs and bytes: when the disk cannot keep up (or the database is locked
// by another process), new requests are turned away at once instead of piling up in memory. While
// the connection to a database server is lost, requests are turned away at once too, and the
// writer thread tries to reconnect with a growing pause between attempts.

#include "metrics.h"
#include "store.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rolvane::server {

class CommitQueue {
public:
    // The refusal when no more requests can wait for their commit.
    static constexpr const char *kBusy = "the server is busy storing other assignments: nothing was stored";

    // Called with nothing when the changes are durable, or the error: on the writer thread, or
    // where the delivery (see deliverTo) runs it.
    using Done = std::function<void(std::optional<std::string> error)>;
    // Called on the writer thread the moment a request's outcome is known, before the completions
    // are delivered: for what should not wait for the receiving loop's turn. Must not block.
    using Early = std::function<void(const std::optional<std::string> &error)>;
    // Runs one batch's completions, e.g. by posting them to an event loop.
    using Delivery = std::function<void(std::function<void()> completions)>;

    struct Limits {
        std::size_t maxJobs = 1024;             // requests waiting for their commit
        std::size_t maxBytes = 8 * 1024 * 1024; // their changes' text, with an allowance per change
    };

    explicit CommitQueue(Store &store);
    CommitQueue(Store &store, Limits limits);
    ~CommitQueue();
    CommitQueue(const CommitQueue &) = delete;
    CommitQueue &operator=(const CommitQueue &) = delete;

    // From now on the completions of each transaction are handed over together, once: one wake-up
    // of the receiving loop per fsync instead of one per request. Call before the first submit.
    void deliverTo(Delivery delivery) { delivery_ = std::move(delivery); }
    const Limits &limits() const { return limits_; }
    // The reason, for the client, when nothing was queued: the queue is full or stopping, or the
    // database is unreachable.
    std::optional<std::string> submit(std::vector<Change> changes, Done done, Early early = {});
    // Commits what is queued, then ends the thread.
    void stop();
    // Queued requests fail at once without being stored, and so do those submitted later (the
    // commit under way finishes). Does not wait; stop() ends the thread.
    void dropQueued();

    // What the writer thread counts, for the metrics page; read from any thread.
    struct Stats {
        AtomicHistogram<kLatencyBounds.size()> commitSeconds;
        AtomicHistogram<Metrics::kBatchBounds.size()> batch;
        std::atomic<bool> databaseUp{true};
        std::atomic<std::uint64_t> reconnects{0};
    };
    const Stats &stats() const { return stats_; }
    // Requests waiting for their commit now.
    std::size_t depth();

private:
    struct Job {
        std::vector<Change> changes;
        Done done;
        Early early;
        std::size_t bytes = 0;
    };
    void run();
    // Reconnects the lost store, pausing between attempts; false when stopping meanwhile.
    bool recover();
    void deliver(std::vector<Job> batch, std::vector<std::optional<std::string>> errors);
    // The database was found lost: refuse at once until recover() brings it back.
    void markLost();
    // While idle: notices a connection the database closed, and tries once to connect again.
    void probe();

    Store &store_;
    const Limits limits_;
    Delivery delivery_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::size_t queuedBytes_ = 0;
    bool stopping_ = false;
    bool abandoning_ = false;
    std::optional<std::string> unreachable_; // why the database cannot be written now
    Stats stats_;
    std::thread thread_;
};

} // namespace rolvane::server
