// The Qt timers behind TimerSource: a single shot runs once, a dropped handle never runs, a
// timer may drop its own handle while it runs, and a delay beyond QTimer's int range waits
// instead of firing at once.
#include "core/utils/timer_source.h"

#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

using namespace kelmor;
using namespace std::chrono_literals;

TEST(TimerSource, ASingleShotRunsOnceAndADroppedOneNever) {
    int fired = 0;
    int dropped = 0;
    auto once = qtTimers().singleShot(10ms, [&] { ++fired; });
    auto gone = qtTimers().singleShot(10ms, [&] { ++dropped; });
    gone.reset();
    test::spinFor(80);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(dropped, 0);
}

TEST(TimerSource, ARepeatingTimerRunsUntilItsHandleGoes) {
    int ticks = 0;
    std::unique_ptr<TimerHandle> timer;
    timer = qtTimers().every(5ms, [&] {
        // Dropping its own handle inside its action, as a service that stops itself does.
        if (++ticks == 3) timer.reset();
    });
    ASSERT_TRUE(test::spinUntil([&] { return ticks >= 3; }, 2000));
    test::spinFor(50);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(timer);
}

TEST(TimerSource, ADelayLongerThanQTimerCanHoldDoesNotFireEarly) {
    bool fired = false;
    // About 50 days: 2^32 + 10 ms, which a plain cast to int makes 10 ms.
    auto far = qtTimers().singleShot(std::chrono::milliseconds((std::int64_t{1} << 32) + 10),
                                     [&] { fired = true; });
    auto near = qtTimers().singleShot(0ms, [] {});
    test::spinFor(50);
    EXPECT_FALSE(fired);
}
