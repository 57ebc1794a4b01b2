#include "core/utils/date_time.h"

#include <chrono>
#include <ctime>

namespace kelmor {

DateTime DateTime::now() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return {static_cast<std::int64_t>(us), false};
}

DateTimeFields fieldsOf(const DateTime& t) {
    const std::int64_t secs = t.epochSeconds();
    const int us = static_cast<int>(t.micros - secs * 1'000'000);
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (t.utc) {
        gmtime_r(&tt, &tm);
    } else {
        localtime_r(&tt, &tm);
    }
    DateTimeFields f;
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    f.hour = tm.tm_hour;
    f.minute = tm.tm_min;
    f.second = tm.tm_sec;
    f.microsecond = us;
    f.utcOffsetSeconds = t.utc ? 0 : tm.tm_gmtoff;
    return f;
}

namespace {
// Days since the epoch of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

DateTime dateTimeFromFields(const DateTimeFields& f, bool utc) {
    std::int64_t secs;
    if (utc) {
        secs = daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
                   86400 +
               f.hour * 3600 + f.minute * 60 + f.second;
    } else {
        std::tm tm{};
        tm.tm_year = f.year - 1900;
        tm.tm_mon = f.month - 1;
        tm.tm_mday = f.day;
        tm.tm_hour = f.hour;
        tm.tm_min = f.minute;
        tm.tm_sec = f.second;
        tm.tm_isdst = -1;
        secs = static_cast<std::int64_t>(mktime(&tm));
    }
    return {secs * 1'000'000 + f.microsecond, utc};
}

}  // namespace kelmor
