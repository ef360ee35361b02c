/*
 * Merges the changes of waiting jobs into one store call per batch, then hands that call's single
 * outcome to each job of the batch in submission order.
 */
#include "commit_queue.h"

#include "log.h"

namespace rolvane::server {
namespace {
// Bounds one transaction, so a flood of requests still gets replies in steady steps.
constexpr std::size_t kMaxJobsPerCommit = 512;
} // namespace

// The thread member is declared last, so the mutex, queue and flag that run() uses exist before it
// starts.
CommitQueue::CommitQueue(Store &store) : store_(store), thread_([this] { run(); }) {}

CommitQueue::~CommitQueue()
{
    stop();
}

void CommitQueue::submit(std::vector<Change> changes, Done done)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({std::move(changes), std::move(done)});
    }
    wake_.notify_one();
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

void CommitQueue::run()
{
    for (;;) {
        std::vector<Job> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping alone does not end the loop: jobs still queued are taken first, batch by
            // batch.
            if (jobs_.empty())
                return;
            // With 1000 jobs waiting, this round takes 512 and leaves 488 for the next.
            while (!jobs_.empty() && batch.size() < kMaxJobsPerCommit) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
        }
        std::vector<Change> changes;
        for (auto &job : batch)
            for (auto &change : job.changes)
                changes.push_back(std::move(change));
        // Runs with the mutex released, so submit() can queue more jobs meanwhile.
        const auto result = store_.apply(changes, isoTime(std::chrono::system_clock::now()));
        std::optional<std::string> error;
        if (!result) {
            error = result.error();
            logLine("commit of " + std::to_string(changes.size()) + " changes failed: " + *error);
        }
        for (auto &job : batch)
            job.done(error);
    }
}

} // namespace rolvane::server
