#pragma once
// Group commit on a writer thread. The event loop never waits for the disk: it hands each
// request's changes over and is called back once they are durable. Requests that arrive while
// a commit is running are gathered into the next transaction, so one fsync serves them all.

#include "store.h"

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
    // Called on the writer thread with nothing when the changes are durable, or the error.
    using Done = std::function<void(std::optional<std::string> error)>;

    explicit CommitQueue(Store &store);
    ~CommitQueue();
    CommitQueue(const CommitQueue &) = delete;
    CommitQueue &operator=(const CommitQueue &) = delete;

    void submit(std::vector<Change> changes, Done done);
    // Commits what is queued, then ends the thread.
    void stop();

private:
    struct Job {
        std::vector<Change> changes;
        Done done;
    };
    void run();

    Store &store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace rolvane::server
