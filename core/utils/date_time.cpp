#include "core/utils/date_time.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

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

// The fields' day and hour at `minute`:`second`, for mktime to place in the local zone.
std::tm localTm(const DateTimeFields& f, int minute, int second) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return tm;
}

// The instant of local wall-clock fields, through the C library's zone rules; absent when
// mktime cannot represent them. A time in a daylight-saving gap is moved forward by mktime; a
// time in the repeated hour takes the zone's choice.
std::optional<std::int64_t> mktimeOfFields(const DateTimeFields& f) {
    std::tm tm = localTm(f, f.minute, f.second);
    const std::time_t t = mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        // -1 is also the real instant 1969-12-31T23:59:59Z; mktime then normalised the fields
        // to that second, which an error does not do.
        std::tm check{};
        std::time_t minusOne = -1;
        if (localtime_r(&minusOne, &check) == nullptr || check.tm_year != tm.tm_year ||
            check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday ||
            check.tm_hour != tm.tm_hour || check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec) {
            return std::nullopt;
        }
    }
    return static_cast<std::int64_t>(t);
}

// mktime reads the zone afresh on every call (with TZ unset, a stat of /etc/localtime): most of
// the time spent reading a few hundred stored dates. So each thread keeps the start of the local
// hours it converted lately, for hours whose every second lies at one offset (neither end moved
// by mktime, 3,599 s apart, one offset at both ends): inside such an hour the instant is its
// start plus the minutes and seconds, what mktime answers. Hours with a change of offset, and
// fields out of their ranges, still go to mktime. The kept hours are dropped when TZ changes
// and every second, so a new zone of the system is followed as closely as a reader of a date
// could tell.
class LocalHours {
public:
    std::optional<std::int64_t> instantOf(const DateTimeFields& f) {
        if (f.minute < 0 || f.minute > 59 || f.second < 0 || f.second > 59 || f.hour < 0 ||
            f.hour > 23 || f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31) {
            return mktimeOfFields(f);
        }
        refresh();
        const std::int64_t key =
            ((static_cast<std::int64_t>(f.year) * 16 + f.month) * 32 + f.day) * 32 + f.hour;
        for (const Hour& h : hours_) {
            if (h.used && h.key == key) {
                if (!h.start) break;
                return *h.start + f.minute * 60 + f.second;
            }
        }
        Hour& slot = hours_[next_++ % hours_.size()];
        slot = Hour{key, uniformHourStart(f), true};
        if (slot.start) return *slot.start + f.minute * 60 + f.second;
        return mktimeOfFields(f);
    }

private:
    struct Hour {
        std::int64_t key = 0;
        std::optional<std::int64_t> start;  // absent: not one offset throughout
        bool used = false;
    };

    static std::optional<std::int64_t> uniformHourStart(const DateTimeFields& f) {
        std::tm first = localTm(f, 0, 0);
        std::tm last = localTm(f, 59, 59);
        const std::time_t a = mktime(&first);
        const std::time_t b = mktime(&last);
        const bool unmoved = first.tm_hour == f.hour && first.tm_min == 0 && first.tm_sec == 0 &&
                             first.tm_mday == f.day && last.tm_hour == f.hour &&
                             last.tm_min == 59 && last.tm_sec == 59 && last.tm_mday == f.day;
        if (a == static_cast<std::time_t>(-1) || b == static_cast<std::time_t>(-1) || !unmoved ||
            b - a != 3599 || first.tm_gmtoff != last.tm_gmtoff) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(a);
    }

    void refresh() {
        const char* tz = std::getenv("TZ");
        const auto now = std::chrono::steady_clock::now();
        const bool sameZone = (tz == nullptr) == !zone_ && (!tz || *zone_ == tz);
        if (sameZone && now - checkedAt_ < std::chrono::seconds(1)) return;
        zone_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        checkedAt_ = now;
        hours_ = {};
    }

    std::array<Hour, 8> hours_{};
    std::size_t next_ = 0;
    std::optional<std::string> zone_;
    std::chrono::steady_clock::time_point checkedAt_{};
};

std::optional<std::int64_t> localFieldsToEpochSeconds(const DateTimeFields& f) {
    thread_local LocalHours hours;
    return hours.instantOf(f);
}

}  // namespace

DateTime dateTimeFromFields(const DateTimeFields& f, bool utc) {
    std::int64_t secs;
    if (utc) {
        secs = daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
                   86400 +
               f.hour * 3600 + f.minute * 60 + f.second;
    } else {
        secs = localFieldsToEpochSeconds(f).value_or(-1);
    }
    return {secs * 1'000'000 + f.microsecond, utc};
}

namespace {

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// A cursor over the text; every reader consumes only on success.
struct Cursor {
    std::string_view s;
    std::size_t pos = 0;

    bool atEnd() const { return pos >= s.size(); }
    bool peek(char c) const { return pos < s.size() && s[pos] == c; }
    bool accept(char c) {
        if (!peek(c)) return false;
        ++pos;
        return true;
    }
    bool isDigitAt(std::size_t i) const { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
    // Exactly two digits.
    bool twoDigits(int& out) {
        if (!isDigitAt(pos) || !isDigitAt(pos + 1)) return false;
        out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
        pos += 2;
        return true;
    }
};

struct IsoFields : DateTimeFields {
    bool hasZone = false;
    int zoneSign = 1, zoneHour = 0, zoneMinute = 0;
};

// Everything after a year of `yearDigits` digits that starts at `c.pos`. The grammar is
// deterministic once the year's length is fixed.
bool parseAfterYear(Cursor c, int yearSign, int yearDigits, IsoFields& f) {
    std::int64_t year = 0;
    for (int i = 0; i < yearDigits; ++i)
        year = year * 10 + (c.s[c.pos++] - '0');
    f.year = yearSign * year;

    c.accept('-');
    if (!c.twoDigits(f.month)) return false;
    c.accept('-');
    if (!c.twoDigits(f.day)) return false;

    if (!c.atEnd()) {
        if (!c.accept('T') && !c.accept(' ')) return false;
        if (!c.twoDigits(f.hour)) return false;
        const bool colonMinute = c.accept(':');
        if (c.twoDigits(f.minute)) {
            const bool colonSecond = c.accept(':');
            if (c.twoDigits(f.second)) {
                if (c.accept('.') || c.accept(',')) {
                    if (!c.isDigitAt(c.pos)) return false;
                    int digits = 0;
                    while (c.isDigitAt(c.pos)) {
                        // Microsecond resolution: later digits are dropped, not rounded.
                        if (digits < 6) f.microsecond = f.microsecond * 10 + (c.s[c.pos] - '0');
                        ++digits;
                        ++c.pos;
                    }
                    for (; digits < 6; ++digits)
                        f.microsecond *= 10;
                }
            } else if (colonSecond) {
                return false;
            }
        } else if (colonMinute) {
            return false;
        }

        if (!c.atEnd()) {
            c.accept(' ');
            if (c.accept('Z') || c.accept('z')) {
                f.hasZone = true;
            } else if (c.peek('+') || c.peek('-')) {
                f.hasZone = true;
                f.zoneSign = c.s[c.pos] == '-' ? -1 : 1;
                ++c.pos;
                if (!c.twoDigits(f.zoneHour)) return false;
                const bool colonZone = c.accept(':');
                if (!c.twoDigits(f.zoneMinute) && colonZone) return false;
            } else {
                return false;
            }
        }
    }
    return c.atEnd();
}

bool fieldsInRange(const IsoFields& f) {
    return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= daysInMonth(f.year, f.month) &&
           f.hour <= 23 && f.minute <= 59 && f.second <= 59 && f.zoneHour <= 23 &&
           f.zoneMinute <= 59;
}

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kMicrosPerSecond;

std::optional<DateTime> fromSeconds(std::int64_t secs, int micro, bool utc) {
    // Keep the microsecond count inside 64 bits; beyond that a time has no representation.
    if (secs <= -kMaxSeconds || secs >= kMaxSeconds) return std::nullopt;
    return DateTime{secs * kMicrosPerSecond + micro, utc};
}

void appendPadded(std::string& out, std::int64_t value, int width) {
    char buf[24];
    int n = 0;
    std::uint64_t v = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width)
        buf[n++] = '0';
    while (n > 0)
        out += buf[--n];
}

std::string format(const DateTime& t, char separator) {
    const DateTimeFields f = fieldsOf(t);
    std::string out;
    out.reserve(32);
    if (f.year >= 0 && f.year <= 9999) {
        appendPadded(out, f.year, 4);
    } else {
        out += f.year < 0 ? '-' : '+';
        appendPadded(out, f.year, 6);
    }
    out += '-';
    appendPadded(out, f.month, 2);
    out += '-';
    appendPadded(out, f.day, 2);
    out += separator;
    appendPadded(out, f.hour, 2);
    out += ':';
    appendPadded(out, f.minute, 2);
    out += ':';
    appendPadded(out, f.second, 2);
    out += '.';
    appendPadded(out, f.microsecond / 1000, 3);
    if (f.microsecond % 1000 != 0) appendPadded(out, f.microsecond % 1000, 3);
    if (t.utc) out += 'Z';
    return out;
}

}  // namespace

std::optional<DateTime> DateTime::tryParseIso(std::string_view text) {
    Cursor c{text};
    int sign = 1;
    if (c.accept('+')) {
        sign = 1;
    } else if (c.accept('-')) {
        sign = -1;
    }
    std::size_t run = 0;
    while (c.isDigitAt(c.pos + run))
        ++run;
    // The year takes four to six digits; with no separators its length is found by trying the
    // longest first, as a backtracking pattern would.
    for (int yearDigits = run < 6 ? static_cast<int>(run) : 6; yearDigits >= 4; --yearDigits) {
        IsoFields f;
        if (!parseAfterYear(c, sign, yearDigits, f)) continue;
        if (!fieldsInRange(f)) return std::nullopt;
        if (f.hasZone) {
            const std::int64_t days =
                daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
            const std::int64_t offset = f.zoneSign * (f.zoneHour * 3600 + f.zoneMinute * 60);
            return fromSeconds(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - offset,
                               f.microsecond, true);
        }
        const auto secs = localFieldsToEpochSeconds(f);
        if (!secs) return std::nullopt;
        return fromSeconds(*secs, f.microsecond, false);
    }
    return std::nullopt;
}

std::string DateTime::toIsoString() const {
    return format(*this, 'T');
}

std::string DateTime::toString() const {
    return format(*this, ' ');
}

}  // namespace kelmor
