// Timers on a clock that moves only when the test says so.
#pragma once

#include "core/utils/timer_source.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace kelmor::test {

class FakeTimerSource final : public TimerSource {
public:
    std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay,
                                            std::function<void()> action) const override {
        return add(delay, std::chrono::milliseconds(0), std::move(action));
    }
    std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                       std::function<void()> action) const override {
        return add(interval, interval, std::move(action));
    }

    std::chrono::milliseconds now() const { return state_->now; }
    std::size_t pendingCount() const { return state_->timers.size(); }

    // Moves the clock on, firing every timer that falls due on the way, in time order (a timer
    // started by a callback fires too when it falls within the step).
    void advance(std::chrono::milliseconds step) {
        const auto until = state_->now + step;
        for (;;) {
            auto next = state_->timers.end();
            for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
                if (it->second.due > until) continue;
                if (next == state_->timers.end() || it->second.due < next->second.due) next = it;
            }
            if (next == state_->timers.end()) break;
            state_->now = next->second.due;
            const std::function<void()> fire = next->second.fire;
            if (next->second.interval.count() > 0) {
                next->second.due += next->second.interval;
            } else {
                state_->timers.erase(next);
            }
            fire();
        }
        state_->now = until;
    }

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::chrono::milliseconds interval;
        std::function<void()> fire;
    };
    // Ids grow with each start, so timers due at one moment fire in the order they were started.
    struct State {
        std::chrono::milliseconds now{0};
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, Timer> timers;
    };
    class Handle final : public TimerHandle {
    public:
        Handle(const std::shared_ptr<State>& state, std::uint64_t id) : state_(state), id_(id) {}
        ~Handle() override {
            if (auto state = state_.lock()) state->timers.erase(id_);
        }

    private:
        std::weak_ptr<State> state_;
        std::uint64_t id_;
    };

    std::unique_ptr<TimerHandle> add(std::chrono::milliseconds delay,
                                     std::chrono::milliseconds interval,
                                     std::function<void()> fire) const {
        const std::uint64_t id = state_->nextId++;
        state_->timers.emplace(id, Timer{state_->now + delay, interval, std::move(fire)});
        return std::make_unique<Handle>(state_, id);
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelmor::test
