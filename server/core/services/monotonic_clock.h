// A clock for durations that the wall clock's jumps must not disturb: microseconds since an
// arbitrary start. The limiters take it as a function so tests can move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelmor {

using MonotonicClock = std::function<std::int64_t()>;

inline std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kelmor
