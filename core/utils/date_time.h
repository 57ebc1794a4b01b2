// An instant with microsecond resolution that remembers whether it is UTC or local time.
// The zone kind is part of the value: it survives copies, JSON and equality.
#pragma once

#include <cstdint>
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
    std::int64_t epochSeconds() const {
        return micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
    }
    std::int64_t epochMillis() const {
        return micros >= 0 ? micros / 1'000 : -((-micros + 999) / 1'000);
    }

    DateTime addMicros(std::int64_t d) const { return {micros + d, utc}; }
    DateTime addSeconds(std::int64_t s) const { return {micros + s * 1'000'000, utc}; }

    bool isBefore(const DateTime& o) const { return micros < o.micros; }
    bool isAfter(const DateTime& o) const { return micros > o.micros; }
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
