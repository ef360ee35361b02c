/*
 * Hands tasks from any thread to the one that calls runUntil or runFor, which takes them from the
 * front and runs them itself. The mutex guards the queue, and post wakes the waiters through the
 * condition variable.
 */
#include "task_queue.h"

#include <algorithm>

namespace rolvane::test {

std::function<void(std::function<void()>)> TaskQueue::executor()
{
    // The returned function holds a plain pointer to this queue, so the queue must outlive it.
    return [this](std::function<void()> task) { post(std::move(task)); };
}

void TaskQueue::post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
}

std::size_t TaskQueue::pending() const
{
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool TaskQueue::runUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        const auto now = std::chrono::steady_clock::now();
        // Tasks still queued at the deadline stay there; with a zero timeout none is run.
        if (now >= deadline)
            return condition();
        // Conditions on other threads' state are not signalled here: look again every few ms.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                                 [&] { return !tasks_.empty(); }))
            continue;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked first, because a task may post to this queue and the mutex is not recursive.
        lock.unlock();
        task();
    }
}

void TaskQueue::runFor(std::chrono::milliseconds time)
{
    runUntil([] { return false; }, time);
}

bool TaskQueue::waitForPending(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !tasks_.empty(); });
}

} // namespace rolvane::test
