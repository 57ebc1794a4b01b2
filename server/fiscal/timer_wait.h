// A wait on a timer source that its owner can cut short: the fiscal services pause between
// attempts and probes this way, and their dispose (or an operator's "look again") wakes the
// pause instead of leaving a coroutine suspended on a timer nobody needs any more.
#pragma once

#include "core/utils/timer_source.h"
#include "server/core/async_latch.h"

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace kelmor {

class TimerWait {
public:
    // One wait at a time. Ends after `delay` on `timers`, or at wake().
    QCoro::Task<void> wait(const TimerSource& timers, std::chrono::milliseconds delay) {
        auto latch = std::make_shared<AsyncLatch>();
        latch_ = latch;
        const std::weak_ptr<AsyncLatch> weak = latch;
        const std::unique_ptr<TimerHandle> timer = timers.singleShot(delay, [weak] {
            if (const auto l = weak.lock()) l->open();
        });
        co_await latch->wait();
    }
    // Ends the wait under way, if there is one.
    void wake() {
        if (const auto l = latch_.lock()) l->open();
    }
    bool waiting() const {
        const auto l = latch_.lock();
        return l && !l->isOpen();
    }

private:
    std::weak_ptr<AsyncLatch> latch_;
};

}  // namespace kelmor
