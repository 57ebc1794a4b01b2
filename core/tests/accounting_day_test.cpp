/*
 * Checks how the end-of-day setting is parsed and which accounting date a moment falls on. The
 * date tests set a fixed time zone before they turn any text into a moment, because text without a
 * zone is read as local time. The expected dates are local midnights.
 */
#include "core/rules/accounting_day.h"

#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmor {
namespace {

using test::at;

TEST(AccountingDay, ParseEndOfDay) {
    struct Case {
        std::optional<std::string> text;
        AccountingDayEnd end;
    };
    // Text that cannot be used as a time of day gives 23:00.
    const AccountingDayEnd fallback{23, 0};
    // Seconds are dropped, as "12:30:15" shows. "24:00" and "12:60" lie just past the allowed
    // ranges, and the twenty-digit hour must be refused, not wrapped into range.
    const Case cases[] = {
        {"2:05", {2, 5}},         {"02:05", {2, 5}},      {"0:0", {0, 0}},
        {"23:59", {23, 59}},      {"12:30:15", {12, 30}}, {"24:00", fallback},
        {"12:60", fallback},      {"-1:30", fallback},    {"1230", fallback},
        {"a:b", fallback},        {"3a:00", fallback},    {"12:", fallback},
        {":30", fallback},        {"", fallback},         {"99999999999999999999:00", fallback},
        {std::nullopt, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        const auto end = AccountingDayEnd::parse(c.text ? std::optional<std::string_view>(*c.text)
                                                        : std::nullopt);
        EXPECT_EQ(end, c.end) << end.hour << ":" << end.minute;
    }
}

TEST(AccountingDay, MomentsAroundTheEndOfDay) {
    // The sign in a POSIX zone string is reversed: "UZT-5" is five hours ahead of UTC.
    test::ScopedTimeZone zone{"UZT-5"};
    struct Case {
        const char* moment;
        AccountingDayEnd end;
        const char* date;
    };
    // The closing minute still belongs to the old day: with the end at 23:00, 23:00:59.999 stays
    // on 1 March and 23:01:00 moves to 2 March. An end of 03:00 works the same way, so 22:00 is
    // already the next date.
    const Case cases[] = {
        {"2024-03-01T22:59:00", {}, "2024-03-01T00:00:00"},
        {"2024-03-01T23:00:59.999", {}, "2024-03-01T00:00:00"},
        {"2024-03-01T23:01:00", {}, "2024-03-02T00:00:00"},
        {"2024-03-01T00:30:00", {}, "2024-03-01T00:00:00"},
        {"2024-03-01T02:00:00", {3, 0}, "2024-03-01T00:00:00"},
        {"2024-03-01T22:00:00", {3, 0}, "2024-03-02T00:00:00"},
        // Month and year ends.
        {"2024-02-29T23:30:00", {}, "2024-03-01T00:00:00"},
        {"2024-12-31T23:59:00", {}, "2025-01-01T00:00:00"},
        // A UTC moment counts by its local time: 18:30Z is 23:30 in UTC+5.
        {"2024-03-01T18:30:00Z", {}, "2024-03-02T00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        const DateTime date = accountingDayFor(at(c.moment), c.end);
        EXPECT_FALSE(date.isUtc());
        EXPECT_EQ(date, at(c.date)) << date.toIsoString();
    }
}

// On the days the clocks change a day is 23 or 25 hours long; the next date must still be the
// next calendar date at midnight.
TEST(AccountingDay, NextDateAcrossDaylightSavingChanges) {
    // The clocks go forward on the second Sunday of March and back on the first Sunday of
    // November.
    test::ScopedTimeZone zone{"EST5EDT,M3.2.0,M11.1.0"};
    struct Case {
        const char* moment;
        const char* date;
    };
    // Adding 24 hours to midnight would give 01:00 on 11 March, and 23:00 still on 3 November.
    const Case cases[] = {
        {"2024-03-10T23:30:00", "2024-03-11T00:00:00"},  // 23-hour day
        {"2024-11-03T23:30:00", "2024-11-04T00:00:00"},  // 25-hour day
        {"2024-11-03T12:00:00", "2024-11-03T00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        const DateTime date = accountingDayFor(at(c.moment), AccountingDayEnd{});
        EXPECT_EQ(date, at(c.date)) << date.toIsoString();
    }
}

}  // namespace
}  // namespace kelmor
