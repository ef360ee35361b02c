#pragma once
// Requests per second per client (see clientKey), as a token bucket that allows a burst of one
// second.

#include <chrono>
#include <list>
#include <string>
#include <unordered_map>

namespace rolvane::server {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Clients tracked at most; past it the least recently seen is forgotten even when its bucket
    // is not full yet (it starts afresh, a little more lenient than it would have been).
    static constexpr std::size_t kMaxTracked = 65536;

    // perSecond 0: no limit.
    explicit RateLimiter(double perSecond) : rate_(perSecond) {}
    // True when the client may make one more request now, and counts it.
    bool admit(const std::string &client, Clock::time_point now);
    std::size_t tracked() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
        std::list<std::string>::iterator age; // in recent_
    };
    void forgetIdle(Clock::time_point now);

    double rate_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::list<std::string> recent_; // most recently seen first
};

} // namespace rolvane::server
