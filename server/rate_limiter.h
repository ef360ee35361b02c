#pragma once
// Requests per second per client address, as a token bucket that allows a burst of one second.

#include <chrono>
#include <string>
#include <unordered_map>

namespace rolvane::server {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // perSecond 0: no limit.
    explicit RateLimiter(double perSecond) : rate_(perSecond) {}
    // True when the address may make one more request now, and counts it.
    bool admit(const std::string &address, Clock::time_point now);

private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    void forgetIdle(Clock::time_point now);

    double rate_;
    std::unordered_map<std::string, Bucket> buckets_;
};

} // namespace rolvane::server
