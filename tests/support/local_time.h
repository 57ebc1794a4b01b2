// A local wall-clock time by its fields, in the process's current zone (set one with
// ScopedTimeZone for tests that depend on it), or by its ISO 8601 text.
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

// A time written as ISO 8601 ("2024-03-05T10:00:00.000"); the text is the test's own and reads.
inline DateTime at(const char* iso) {
    return *DateTime::tryParseIso(iso);
}

}  // namespace kelmor::test
