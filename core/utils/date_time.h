// An instant with microsecond resolution that remembers whether it is UTC or local time.
// The zone kind is part of the value: it survives copies, JSON and equality.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

struct DateTime {
    std::int64_t micros = 0;  // microseconds since the Unix epoch (the instant)
    bool utc = false;         // zone kind: UTC or local time

    bool operator==(const DateTime&) const = default;

    static DateTime fromMicros(std::int64_t micros, bool utc = false) { return {micros, utc}; }
    static DateTime fromEpochSeconds(std::int64_t seconds, bool utc = false) {
        return {seconds * 1'000'000, utc};
    }
    // The current instant, local kind.
    static DateTime now();

    DateTime toUtc() const { return {micros, true}; }
    DateTime toLocal() const { return {micros, false}; }
    bool isUtc() const { return utc; }

    // Whole seconds since the epoch, rounded towards minus infinity (how tables store a time).
    std::int64_t epochSeconds() const { return floorDiv(micros, 1'000'000); }
    std::int64_t epochMillis() const { return floorDiv(micros, 1'000); }

    DateTime addMicros(std::int64_t d) const { return {micros + d, utc}; }
    DateTime addSeconds(std::int64_t s) const { return {micros + s * 1'000'000, utc}; }

    bool isBefore(const DateTime& o) const { return micros < o.micros; }
    bool isAfter(const DateTime& o) const { return micros > o.micros; }

    // Reads ISO-8601 text: a date ("2024-03-01" or "20240301", year of four to six digits with
    // an optional sign), optionally "T" or a space and a time ("10", "10:00", "10:00:00.123456",
    // colons optional, "." or "," before the fraction), optionally an optional space and a zone
    // ("Z", "+05", "+05:00", "-0530"). With a zone the result is UTC with the offset applied,
    // without one it is local time. Out-of-range fields (month 13, 24:00, second 60) are
    // refused; fraction digits beyond the sixth are dropped. Absent when the text does not
    // read.
    static std::optional<DateTime> tryParseIso(std::string_view text);

    // "2024-03-01T10:00:00.000Z": milliseconds always, microseconds when not zero, "Z" only
    // for UTC; a local time is written as local wall-clock time without a zone. Years outside
    // 0..9999 are written with a sign and six digits so that they read back.
    std::string toIsoString() const;

    // The text form for log lines and record texts: as toIsoString() with a space for "T".
    std::string toString() const;

private:
    // Division rounding towards minus infinity, without the overflow of negating INT64_MIN.
    static constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
        const std::int64_t q = a / b;
        return (a % b < 0) ? q - 1 : q;
    }
};

// Broken-down fields of an instant in its own zone kind (UTC fields for UTC, the C library's
// local time for local).
struct DateTimeFields {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int microsecond = 0;
    long utcOffsetSeconds = 0;  // 0 for UTC
};
DateTimeFields fieldsOf(const DateTime& t);

// The instant of the given local (or UTC) wall-clock fields; local fields go through mktime.
DateTime dateTimeFromFields(const DateTimeFields& f, bool utc);

}  // namespace kelmor
