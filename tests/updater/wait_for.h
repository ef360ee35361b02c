#pragma once
// Waiting for a condition in the updater's tests, rather than for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace rolvane::updater::test {

// Polls `condition` until it holds (true) or `limit` has passed (false).
inline bool waitFor(const std::function<bool()> &condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace rolvane::updater::test
