#pragma once
// The owner's thread of a Backend in tests without Qt: tasks handed over from other threads wait
// here until the test runs them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace rolvane::test {

class TaskQueue {
public:
    // An executor that queues its tasks here.
    std::function<void(std::function<void()>)> executor();
    void post(std::function<void()> task);
    std::size_t pending() const;

    // Runs tasks as they come until the condition holds or the time is up; the condition is
    // checked after each task and every few milliseconds.
    bool runUntil(const std::function<bool()> &condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs tasks as they come for the whole time.
    void runFor(std::chrono::milliseconds time);
    // Waits, without running anything, until a task is queued or the time is up.
    bool waitForPending(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
};

} // namespace rolvane::test
