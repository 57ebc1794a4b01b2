// Timers that never run on their own: a test sees what was scheduled and for how long, and fires
// a timer when it chooses.
#pragma once

#include "core/utils/timer_source.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kelmor::test {

class FakeTimers final : public TimerSource {
public:
    struct Timer {
        std::chrono::milliseconds delay{0};
        bool repeat = false;
        std::function<void()> action;
        bool live = true;  // neither dropped by its owner nor spent (single shots fire once)
    };

    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay,
                                            std::function<void()> action) const override {
        return add(delay, false, std::move(action));
    }
    std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                       std::function<void()> action) const override {
        return add(interval, true, std::move(action));
    }

    // Every timer started so far, live or not, oldest first.
    const std::vector<std::shared_ptr<Timer>>& started() const { return timers_; }
    std::vector<std::shared_ptr<Timer>> live() const {
        std::vector<std::shared_ptr<Timer>> out;
        for (const auto& t : timers_) {
            if (t->live) out.push_back(t);
        }
        return out;
    }
    // Runs the timer's action as its expiry would; a single shot is spent by it.
    static void fire(const std::shared_ptr<Timer>& timer) {
        if (!timer->live) return;
        if (!timer->repeat) timer->live = false;
        const std::function<void()> action = timer->action;
        action();
    }

private:
    class Handle final : public TimerHandle {
    public:
        explicit Handle(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}
        ~Handle() override { timer_->live = false; }

    private:
        std::shared_ptr<Timer> timer_;
    };

    std::unique_ptr<TimerHandle> add(std::chrono::milliseconds delay, bool repeat,
                                     std::function<void()> action) const {
        auto timer = std::make_shared<Timer>(Timer{delay, repeat, std::move(action)});
        timers_.push_back(timer);
        return std::make_unique<Handle>(std::move(timer));
    }

    mutable std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace kelmor::test
