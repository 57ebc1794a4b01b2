// Which open cashier session a write is booked to when its own device has none: money and
// orders belong to a drawer that is open when they are taken, and the same rule decides it at
// the till and when the cloud learns of the write.
#pragma once

#include "core/models/shift.h"

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// Among the open sessions: the device's own one when it has one open, else the one that
// started first (a tie goes to the smaller id, so that the pick never depends on the order of
// the list). Null when none is open.
const Shift* bookingSession(const std::vector<Shift>& open,
                            const std::optional<std::string>& deviceId);

}  // namespace kelmor
