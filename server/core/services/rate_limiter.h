// Per-client token buckets of the request pipeline: a client may send a burst of `capacity`
// requests and then `refillPerSecond` a second. Touched by one thread only: the request pipeline's
// limiters on the event loop, the WebSocket hub's on the hub's thread.
#pragma once

#include "server/core/services/monotonic_clock.h"

#include <cstdint>
#include <string>
#include <thread>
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
    // In the builds that check thread contracts: still on the thread of the first use.
    void checkThread();

    int capacity_;
    double refill_;
    MonotonicClock clock_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::int64_t lastSweep_ = 0;
    std::thread::id thread_;
};

}  // namespace kelmor
