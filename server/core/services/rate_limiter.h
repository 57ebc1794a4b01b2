// Per-client token buckets of the request pipeline: a client may send a burst of `capacity`
// requests and then `refillPerSecond` a second. Touched only on the event-loop thread.
#pragma once

#include "server/core/services/monotonic_clock.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace kelmor {

class RateLimiter {
public:
    explicit RateLimiter(int capacity = 100, double refillPerSecond = 100,
                         MonotonicClock clock = steadyMicros);

    // Takes one token from the key's bucket; false when none is left.
    bool tryConsume(const std::string& key);

    int capacity() const { return capacity_; }
    double refillPerSecond() const { return refill_; }
    // Buckets currently held (idle buckets are dropped, see the .cpp).
    std::size_t bucketCount() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        std::int64_t lastRefill = 0;
    };
    void sweep(std::int64_t now);

    int capacity_;
    double refill_;
    MonotonicClock clock_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::int64_t lastSweep_ = 0;
};

}  // namespace kelmor
