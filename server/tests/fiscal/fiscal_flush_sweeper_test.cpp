// The periodic OFD flush on fake timers: the first sweep one interval after the start, a failing
// provider logged per sweep, and no sweep over another.
#include "server/fiscal/fiscal_flush_sweeper.h"

#include "fiscal_client/core/fiscal_provider.h"
#include "server/core/async_latch.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_timers.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;

// Counts flushes; raises when told to; holds a flush open until released when asked to.
class FlushingProvider final : public FiscalProvider {
public:
    int flushes = 0;
    std::optional<std::string> failure;
    std::shared_ptr<AsyncLatch> hold;

    QCoro::Task<FiscalSubmission> prepare(FiscalReceipt receipt) override {
        co_return FiscalSubmission{.receipt = std::move(receipt)};
    }
    QCoro::Task<FiscalResult> commit(FiscalSubmission) override { co_return FiscalResult{}; }
    QCoro::Task<void> flushToOfd() override {
        // Counted before the wait and the throw, so held and failed flushes count as well.
        ++flushes;
        // The local copy keeps the latch alive while the coroutine waits on it, even if the test
        // resets the member meanwhile.
        if (const std::shared_ptr<AsyncLatch> latch = hold) co_await latch->wait();
        if (failure) throw std::runtime_error(*failure);
    }
    bool isPermanentError(const std::exception&) const override { return false; }
};

struct Sweep {
    test::FakeTimers timers;
    std::shared_ptr<FlushingProvider> provider = std::make_shared<FlushingProvider>();
    int lookups = 0;
    // Uses the timers and the provider declared above, and captures this, so the struct must not
    // be moved.
    std::shared_ptr<FiscalFlushSweeper> sweeper = std::make_shared<FiscalFlushSweeper>(
        [this]() -> std::shared_ptr<FiscalProvider> {
            ++lookups;
            return provider;
        },
        timers);
    // Ends the repeating timer before the members its callback reaches are destroyed.
    ~Sweep() { sweeper->dispose(); }

    // The sweeper keeps a single timer, so the first live one is the sweep timer; null means it
    // has none.
    std::shared_ptr<test::FakeTimers::Timer> tick() const {
        const auto live = timers.live();
        return live.empty() ? nullptr : live.front();
    }
};

TEST(FiscalFlushSweeper, SweepsEveryTwoMinutesFromTheStart) {
    Sweep s;
    test::LogCapture log("fiscal_flush_sweeper");
    s.sweeper->start();
    // A second start changes nothing: there is still one log line and one timer, where a second
    // timer would double the flushes.
    s.sweeper->start();
    EXPECT_EQ(log.messages(LogLevel::Info), std::vector<std::string>{"start (interval=2daq)"});
    ASSERT_EQ(s.timers.live().size(), 1u);
    EXPECT_EQ(s.tick()->delay, 120s);
    EXPECT_TRUE(s.tick()->repeat);
    EXPECT_EQ(s.provider->flushes, 0) << "nothing at the start itself";

    // With no latch set, the flush does not suspend, so the first sweep is over before the second
    // tick. Otherwise that tick would be skipped and the count would stay at 1.
    test::FakeTimers::fire(s.tick());
    test::FakeTimers::fire(s.tick());
    EXPECT_EQ(s.provider->flushes, 2);
    EXPECT_EQ(s.lookups, 2) << "the provider is looked up at every sweep";

    s.sweeper->dispose();
    EXPECT_TRUE(s.timers.live().empty());
    EXPECT_FALSE(s.sweeper->isStarted());
    EXPECT_EQ(log.messages(LogLevel::Info),
              (std::vector<std::string>{"start (interval=2daq)", "disposed"}));
}

TEST(FiscalFlushSweeper, AFailingSweepIsLoggedAndTheNextOneRuns) {
    Sweep s;
    s.provider->failure = "FDS javob bermadi";
    test::LogCapture log("fiscal_flush_sweeper");
    s.sweeper->start();
    test::FakeTimers::fire(s.tick());
    test::FakeTimers::fire(s.tick());
    EXPECT_EQ(log.messages(LogLevel::Warning),
              (std::vector<std::string>{"OFD flush yiqildi: FDS javob bermadi",
                                        "OFD flush yiqildi: FDS javob bermadi"}));
    // The sweeping mark must be taken back when the provider throws too. If it stayed set, the
    // next tick would pass for an overlap and flushing would stop for good.
    EXPECT_FALSE(s.sweeper->isSweeping());
    s.provider->failure.reset();
    test::FakeTimers::fire(s.tick());
    // Two failed flushes and one good one; the good one adds no third warning.
    EXPECT_EQ(s.provider->flushes, 3);
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), 2u);
}

TEST(FiscalFlushSweeper, ATickDuringASweepDoesNothing) {
    Sweep s;
    s.provider->hold = std::make_shared<AsyncLatch>();
    s.sweeper->start();
    test::FakeTimers::fire(s.tick());
    EXPECT_TRUE(s.sweeper->isSweeping());
    test::FakeTimers::fire(s.tick());
    // A direct call obeys the same guard as a tick. It returns at once instead of waiting for the
    // held flush, which nothing would release here.
    test::runTask(s.sweeper->sweepOnce());
    EXPECT_EQ(s.provider->flushes, 1);
    s.provider->hold->open();
    // The held sweep may resume through the event loop, so the test waits for its end; a tick
    // fired earlier could still be skipped.
    ASSERT_TRUE(test::spinUntil([&] { return !s.sweeper->isSweeping(); }));
    s.provider->hold.reset();
    test::FakeTimers::fire(s.tick());
    EXPECT_EQ(s.provider->flushes, 2);
}

}  // namespace
}  // namespace kelmor
