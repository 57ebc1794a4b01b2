// One-shot timers on a clock that moves only when the test says so.
#pragma once

#include "server/core/services/timer_source.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace kelmor::test {

class FakeTimerSource final : public TimerSource {
public:
    std::unique_ptr<Pending> startOneShot(std::chrono::milliseconds delay,
                                          std::function<void()> fire) override {
        const Key key{now_ + delay, nextId_++};
        timers_->emplace(key, std::move(fire));
        return std::make_unique<FakePending>(timers_, key);
    }

    std::chrono::milliseconds now() const { return now_; }
    std::size_t pendingCount() const { return timers_->size(); }

    // Moves the clock on, firing every timer that falls due on the way, in time order (a timer
    // started by a callback fires too when it falls within the step).
    void advance(std::chrono::milliseconds step) {
        const auto until = now_ + step;
        while (!timers_->empty() && timers_->begin()->first.first <= until) {
            auto it = timers_->begin();
            now_ = it->first.first;
            auto fire = std::move(it->second);
            timers_->erase(it);
            fire();
        }
        now_ = until;
    }

private:
    using Key = std::pair<std::chrono::milliseconds, std::uint64_t>;
    using Timers = std::map<Key, std::function<void()>>;
    struct FakePending final : Pending {
        FakePending(const std::shared_ptr<Timers>& timers, Key key) : timers_(timers), key_(key) {}
        ~FakePending() override {
            if (auto timers = timers_.lock()) timers->erase(key_);
        }
        std::weak_ptr<Timers> timers_;
        Key key_;
    };

    std::chrono::milliseconds now_{0};
    std::uint64_t nextId_ = 1;
    std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

}  // namespace kelmor::test
