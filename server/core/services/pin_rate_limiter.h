// Lock-out of PIN sign-in attempts per key: after `maxAttempts` failures the key is locked for
// `lockout` from the last failure. Touched only on the event-loop thread.
#pragma once

#include "server/core/services/monotonic_clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kelmor {

class PinRateLimiter {
public:
    explicit PinRateLimiter(int maxAttempts = 5,
                            std::chrono::microseconds lockout = std::chrono::seconds(30),
                            MonotonicClock clock = steadyMicros);

    // True while the key has `maxAttempts` failures or more and the last lies less than the
    // lock-out back; once the lock-out has passed the key starts again from zero.
    bool isLocked(const std::string& key);
    void recordFailure(const std::string& key);
    // Forgets the key (after a correct PIN).
    void reset(const std::string& key);
    // The lock-out time left for a locked key; none for a key that is not locked.
    std::optional<std::chrono::microseconds> lockoutRemaining(const std::string& key) const;

private:
    struct Attempts {
        int failures = 0;
        std::int64_t lastFailure = 0;
    };
    int maxAttempts_;
    std::int64_t lockoutMicros_;
    MonotonicClock clock_;
    std::unordered_map<std::string, Attempts> attempts_;
};

}  // namespace kelmor
