// Where the present time comes from. Code that needs "now" takes a Clock, so that tests can
// pin the time; only SystemClock reads the machine's clock.
#pragma once

#include "core/utils/date_time.h"

namespace kelmor {

class Clock {
public:
    virtual ~Clock() = default;
    // The present instant as a local time.
    virtual DateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    DateTime now() const override { return DateTime::now(); }
};

// The process's one system clock.
inline const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace kelmor
