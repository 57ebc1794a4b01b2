// Token buckets and the PIN lock-out, on a clock moved by hand.
#include "server/core/services/pin_rate_limiter.h"
#include "server/core/services/rate_limiter.h"

#include <gtest/gtest.h>

using namespace kelmor;

namespace {
// ManualClock hands out closures that read one shared counter, so moving the clock also moves time
// inside a limiter built earlier. The counter is in microseconds. Each test builds its own clock
// and limiter, uses up tokens or records failures, advances the time and looks at what is allowed
// next.
struct ManualClock {
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000'000);
    MonotonicClock fn() const {
        // The pointer is copied into the closure, so the counter lives as long as any limiter that
        // reads it.
        return [n = now] { return *n; };
    }
    void advanceMs(std::int64_t ms) { *now += ms * 1000; }
};
}  // namespace

TEST(RateLimiter, AllowsABurstOfCapacityThenRefills) {
    ManualClock clock;
    RateLimiter limiter(100, 100, clock.fn());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(limiter.tryConsume("device:a")) << i;
    EXPECT_FALSE(limiter.tryConsume("device:a"));
    EXPECT_TRUE(limiter.tryConsume("device:b"));  // buckets are per key
    // At 100 tokens a second, 10 ms bring back one token: one request passes and the next is
    // refused.
    clock.advanceMs(10);
    EXPECT_TRUE(limiter.tryConsume("device:a"));
    EXPECT_FALSE(limiter.tryConsume("device:a"));
    // A minute would earn 6000 tokens, yet only 100 can be spent.
    clock.advanceMs(60'000);  // never more than the capacity
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(limiter.tryConsume("device:a")) << i;
    EXPECT_FALSE(limiter.tryConsume("device:a"));
}

TEST(RateLimiter, DropsBucketsOnlyOnceTheyWouldBeFullAgain) {
    ManualClock clock;
    RateLimiter limiter(100, 100, clock.fn());
    for (int i = 0; i < 1000; ++i)
        limiter.tryConsume("ip:10.0.0." + std::to_string(i));
    for (int i = 0; i < 100; ++i)
        limiter.tryConsume("device:busy");
    EXPECT_EQ(limiter.bucketCount(), 1001u);
    // Ten seconds refill every bucket here. A full bucket says no more than a missing one, so
    // dropping it changes no answer.
    clock.advanceMs(10'000);
    // Taking 99 of 100 leaves one token. Were this bucket swept, both calls at the end would pass
    // instead of one.
    for (int i = 0; i < 99; ++i)
        limiter.tryConsume("device:busy");  // drained again just now
    limiter.tryConsume("device:other");     // triggers the sweep
    EXPECT_EQ(limiter.bucketCount(), 2u);
    EXPECT_TRUE(limiter.tryConsume("device:busy"));
    EXPECT_FALSE(limiter.tryConsume("device:busy"));  // its state was kept
}

TEST(PinRateLimiter, LocksAKeyAfterFiveFailuresForThirtySeconds) {
    ManualClock clock;
    PinRateLimiter pins(5, std::chrono::seconds(30), clock.fn());
    for (int i = 0; i < 4; ++i) {
        pins.recordFailure("anon:d1");
        clock.advanceMs(60'000);  // failures count without a time window
    }
    EXPECT_FALSE(pins.isLocked("anon:d1"));
    EXPECT_FALSE(pins.lockoutRemaining("anon:d1"));
    pins.recordFailure("anon:d1");
    EXPECT_TRUE(pins.isLocked("anon:d1"));
    EXPECT_FALSE(pins.isLocked("anon:d2"));
    // 30 s less 12.5 s leaves 17.5 s. The next step reaches 30 s exactly, where the lock is
    // already over.
    clock.advanceMs(12'500);
    EXPECT_EQ(pins.lockoutRemaining("anon:d1"), std::chrono::microseconds(17'500'000));
    clock.advanceMs(17'500);
    EXPECT_FALSE(pins.isLocked("anon:d1"));
    pins.recordFailure("anon:d1");  // counting starts again from zero
    EXPECT_FALSE(pins.isLocked("anon:d1"));
}

TEST(PinRateLimiter, ResetForgetsTheFailures) {
    ManualClock clock;
    PinRateLimiter pins(5, std::chrono::seconds(30), clock.fn());
    for (int i = 0; i < 5; ++i)
        pins.recordFailure("e1");
    ASSERT_TRUE(pins.isLocked("e1"));
    pins.reset("e1");
    EXPECT_FALSE(pins.isLocked("e1"));
    // Had reset lifted the lock but kept the count, the first of these would lock the key again.
    for (int i = 0; i < 4; ++i)
        pins.recordFailure("e1");
    EXPECT_FALSE(pins.isLocked("e1"));
}
