#include "rate_limiter.h"

#include <algorithm>

namespace rolvane::server {
namespace {
// Clients forgotten at most per request: pruning costs a constant per request, never a scan of
// the whole table.
constexpr int kPrunePerAdmit = 2;
} // namespace

bool RateLimiter::admit(const std::string &client, Clock::time_point now)
{
    if (rate_ <= 0)
        return true;
    const double burst = std::max(1.0, rate_);
    forgetIdle(now);
    auto [it, fresh] = buckets_.try_emplace(client, Bucket{burst, now, {}});
    Bucket &bucket = it->second;
    if (fresh) {
        recent_.push_front(client);
    } else {
        const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * rate_);
        bucket.last = now;
        recent_.splice(recent_.begin(), recent_, bucket.age);
    }
    bucket.age = recent_.begin();
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

void RateLimiter::forgetIdle(Clock::time_point now)
{
    // The least recently seen clients are at the back; one whose bucket has refilled is the same
    // as one never seen, so it can go.
    const double burst = std::max(1.0, rate_);
    for (int i = 0; i < kPrunePerAdmit && !recent_.empty(); ++i) {
        const auto found = buckets_.find(recent_.back());
        const double elapsed = std::chrono::duration<double>(now - found->second.last).count();
        if (buckets_.size() < kMaxTracked && found->second.tokens + elapsed * rate_ < burst)
            return;
        buckets_.erase(found);
        recent_.pop_back();
    }
}

} // namespace rolvane::server
