// Small pure rules of table bookings and the floor plan: the moment a booking stands for, which
// status changes are allowed, how long a booking holds its tables, whether a moment is already
// past, and the name staff see for a table. None of them reads the clock: callers pass now.
#pragma once

#include "core/utils/date_time.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// Every reservation status, in the order messages list them. Words are compared exactly.
inline constexpr std::array<std::string_view, 7> reservationStatuses = {
    "pending", "confirmed", "arrived", "seated", "completed", "cancelled", "no-show"};

// True for "completed", "cancelled" and "no-show"; false for any other text.
bool reservationStatusIsTerminal(std::string_view status);

// Whether a booking in `current` may be put into `wanted`. Staying in the same status is always
// allowed, a terminal status allows nothing else, a booking never goes back to "pending", and
// "no-show" is only reachable before the guests arrived. Unknown words allow nothing.
bool reservationCanTransitionTo(std::string_view current, std::string_view wanted);

// How long a booking holds its tables: its duration when that is above zero, otherwise the
// standard 120 minutes.
std::chrono::minutes reservationHoldWindow(std::optional<std::int64_t> durationMinutes);

// True when `bookedAt` lies more than five minutes before `now` (instants compared, zone kinds
// ignored); exactly five minutes before is still acceptable.
bool reservationIsInPast(const DateTime& now, const DateTime& bookedAt);

// The local moment of a booking: the calendar day of `date` (in the zone kind it holds) at the
// "HH:mm" of `time`. Hour and minute roll over by calendar arithmetic ("24:30" is 00:30 of the
// next day); a piece that is no integer counts as 0, and any text that is not exactly two
// pieces ("19:30:00", "1930", "") gives midnight.
DateTime reservationMoment(const DateTime& date, std::string_view time);

// The name of a table for staff and tickets: its label without surrounding white space, or
// "Stol <number>" when the label is absent or blank.
std::string tablePlaceName(const std::optional<std::string>& label, std::int64_t number);

}  // namespace kelmor
