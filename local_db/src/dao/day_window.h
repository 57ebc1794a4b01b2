// The local calendar day of an instant, as the half-open range of instants [start, end) that
// SQL compares created_at and similar columns with.
#pragma once

#include "core/utils/date_time.h"

namespace kelmor::db {

struct DayWindow {
    DateTime start;  // local midnight that begins the day, included
    DateTime end;    // local midnight that begins the next calendar day, excluded
};

// The day is the date that t carries (its UTC date for a UTC time), read as a local date. The
// end is the next date's midnight from the calendar, so a day with a clock change is 23 or 25
// hours long and no instant of the day falls outside its window.
DayWindow dayWindowOf(const DateTime& t);

}  // namespace kelmor::db
