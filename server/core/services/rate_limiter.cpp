#include "server/core/services/rate_limiter.h"

#include "core/utils/thread_checks.h"

#include <algorithm>

namespace kelmor {

namespace {
// How often idle buckets are looked for; a sweep walks the whole table.
constexpr std::int64_t kSweepEveryMicros = 10'000'000;
}  // namespace

RateLimiter::RateLimiter(int capacity, double refillPerSecond, MonotonicClock clock)
    : capacity_(capacity), refill_(refillPerSecond), clock_(std::move(clock)) {
    lastSweep_ = clock_();
}

void RateLimiter::checkThread() {
    if (!threadChecksEnabled()) return;
    const std::thread::id current = std::this_thread::get_id();
    if (thread_ == std::thread::id{}) thread_ = current;
    requireThread(thread_ == current, "RateLimiter", "touched by one thread only");
}

bool RateLimiter::tryConsume(const std::string& key) {
    checkThread();
    const std::int64_t now = clock_();
    if (now - lastSweep_ >= kSweepEveryMicros) sweep(now);
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(capacity_), now});
    Bucket& b = it->second;
    if (!fresh) {
        const double elapsed = static_cast<double>(now - b.lastRefill) / 1e6;
        b.tokens = std::clamp(b.tokens + elapsed * refill_, 0.0, static_cast<double>(capacity_));
        b.lastRefill = now;
    }
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    return false;
}

// A bucket left alone long enough to refill completely behaves exactly like a new one, so
// dropping it changes no answer and keeps the table from growing with every client ever seen.
void RateLimiter::sweep(std::int64_t now) {
    lastSweep_ = now;
    if (refill_ <= 0) return;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const double idleSeconds = static_cast<double>(now - it->second.lastRefill) / 1e6;
        if (it->second.tokens + idleSeconds * refill_ >= capacity_) {
            it = buckets_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace kelmor
