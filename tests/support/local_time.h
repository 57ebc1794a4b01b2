// A local wall-clock time by its fields, in the process's current zone (set one with
// ScopedTimeZone for tests that depend on it).
#pragma once

#include "core/utils/date_time.h"

namespace kelmor::test {

inline DateTime localAt(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int micros = 0) {
    DateTimeFields f;
    f.year = year;
    f.month = month;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    f.microsecond = micros;
    return dateTimeFromFields(f, /*utc=*/false);
}

}  // namespace kelmor::test
