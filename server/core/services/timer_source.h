// One-shot timers behind a seam, so that services that wait seconds between attempts can be
// driven by a test clock instead of the wall clock. Used on the event-loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kelmor {

class TimerSource {
public:
    // A started timer; destroying it cancels the timer if it has not fired yet. It may be
    // destroyed from inside its own callback.
    class Pending {
    public:
        virtual ~Pending() = default;
    };

    virtual ~TimerSource() = default;
    // Calls fire once, after the delay, on the event loop. An exception out of fire is logged
    // and goes no further.
    virtual std::unique_ptr<Pending> startOneShot(std::chrono::milliseconds delay,
                                                  std::function<void()> fire) = 0;
};

// The event loop's own timers.
std::shared_ptr<TimerSource> qtTimerSource();

}  // namespace kelmor
