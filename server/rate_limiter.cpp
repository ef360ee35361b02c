#include "rate_limiter.h"

#include <algorithm>

namespace rolvane::server {
namespace {
// Past this many tracked addresses, addresses whose bucket is full again are dropped.
constexpr std::size_t kPruneAbove = 4096;
} // namespace

bool RateLimiter::admit(const std::string &address, Clock::time_point now)
{
    if (rate_ <= 0)
        return true;
    const double burst = std::max(1.0, rate_);
    if (buckets_.size() > kPruneAbove)
        forgetIdle(now);
    auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst, now});
    Bucket &bucket = it->second;
    if (!fresh) {
        const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
        bucket.tokens = std::min(burst, bucket.tokens + elapsed * rate_);
        bucket.last = now;
    }
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}

void RateLimiter::forgetIdle(Clock::time_point now)
{
    const double burst = std::max(1.0, rate_);
    std::erase_if(buckets_, [&](const auto &entry) {
        const double elapsed = std::chrono::duration<double>(now - entry.second.last).count();
        return entry.second.tokens + elapsed * rate_ >= burst;
    });
}

} // namespace rolvane::server
