// Where services get their timers from. A service that schedules work takes a TimerSource, so
// that tests can see what was scheduled, for how long, and fire it without waiting; only
// qtTimers() starts real timers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kelmor {

// A started timer. Destroying the handle stops it: the action never runs after that.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

class TimerSource {
public:
    virtual ~TimerSource() = default;
    // Runs `action` once on the event loop after `delay`.
    virtual std::unique_ptr<TimerHandle> singleShot(std::chrono::milliseconds delay,
                                                    std::function<void()> action) const = 0;
    // Runs `action` on the event loop every `interval`, the first time one interval from now.
    virtual std::unique_ptr<TimerHandle> every(std::chrono::milliseconds interval,
                                               std::function<void()> action) const = 0;
};

// The process's timers on the Qt event loop of the calling thread.
const TimerSource& qtTimers();

}  // namespace kelmor
