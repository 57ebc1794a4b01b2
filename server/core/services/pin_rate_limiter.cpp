#include "server/core/services/pin_rate_limiter.h"

#include "core/utils/thread_checks.h"

namespace kelmor {

PinRateLimiter::PinRateLimiter(int maxAttempts, std::chrono::microseconds lockout,
                               MonotonicClock clock)
    : maxAttempts_(maxAttempts), lockoutMicros_(lockout.count()), clock_(std::move(clock)) {}

bool PinRateLimiter::isLocked(const std::string& key) {
    assertOnEventLoop();
    auto it = attempts_.find(key);
    if (it == attempts_.end() || it->second.failures < maxAttempts_) return false;
    if (clock_() - it->second.lastFailure < lockoutMicros_) return true;
    attempts_.erase(it);
    return false;
}

void PinRateLimiter::recordFailure(const std::string& key) {
    assertOnEventLoop();
    Attempts& a = attempts_[key];
    a.failures += 1;
    a.lastFailure = clock_();
}

void PinRateLimiter::reset(const std::string& key) {
    assertOnEventLoop();
    attempts_.erase(key);
}

std::optional<std::chrono::microseconds>
PinRateLimiter::lockoutRemaining(const std::string& key) const {
    auto it = attempts_.find(key);
    if (it == attempts_.end() || it->second.failures < maxAttempts_) return std::nullopt;
    const std::int64_t left = lockoutMicros_ - (clock_() - it->second.lastFailure);
    if (left < 0) return std::nullopt;
    return std::chrono::microseconds(left);
}

}  // namespace kelmor
