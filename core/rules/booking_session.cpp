/*
 * Picks the session in one pass and returns a pointer into the caller's vector, so the result is
 * valid only while that vector stays unchanged.
 */
#include "core/rules/booking_session.h"

namespace kelmor {

const Shift* bookingSession(const std::vector<Shift>& open,
                            const std::optional<std::string>& deviceId) {
    const Shift* earliest = nullptr;
    for (const Shift& s : open) {
        if (deviceId && s.deviceId == *deviceId) return &s;
        // Neither start being before the other is a tie.
        if (!earliest || s.startTime.isBefore(earliest->startTime) ||
            (!earliest->startTime.isBefore(s.startTime) && s.id < earliest->id))
            earliest = &s;
    }
    return earliest;
}

}  // namespace kelmor
