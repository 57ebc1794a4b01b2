#include "core/utils/date_time.h"

#include "tests/support/record_print.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kelmor {
namespace {

// Every case must hold whatever the local zone is, so the table runs under a fixed-offset zone
// and under a zone with daylight-saving time.
class DateTimeIso : public ::testing::TestWithParam<const char*> {
protected:
    test::ScopedTimeZone zone_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Zones, DateTimeIso, ::testing::Values("UZT-5", "EST5EDT,M3.2.0,M11.1.0"));

TEST_P(DateTimeIso, ReadsAndWritesBack) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: the text must not read
    };
    const Case cases[] = {
        {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01T10:00:00", "2024-03-01T10:00:00.000"},
        {"2024-03-01T10:00:00+05:00", "2024-03-01T05:00:00.000Z"},
        {"2024-03-01T10:00:00-0530", "2024-03-01T15:30:00.000Z"},
        {"2024-03-01T10:00:00 +05", "2024-03-01T05:00:00.000Z"},
        {"2024-03-01T02:00:00+05:00", "2024-02-29T21:00:00.000Z"},
        {"2024-03-01T10:00:00z", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01T10:00:00.123456Z", "2024-03-01T10:00:00.123456Z"},
        {"2024-03-01T10:00:00.123Z", "2024-03-01T10:00:00.123Z"},
        {"2024-03-01T10:00:00.000001Z", "2024-03-01T10:00:00.000001Z"},
        {"2024-03-01T10:00:00,5Z", "2024-03-01T10:00:00.500Z"},
        // Beyond microseconds the digits are dropped, never rounded up into the next second.
        {"2024-03-01T10:00:00.1234567Z", "2024-03-01T10:00:00.123456Z"},
        {"2024-03-01T10:00:59.9999999Z", "2024-03-01T10:00:59.999999Z"},
        {"20240301T100000Z", "2024-03-01T10:00:00.000Z"},
        {"20240301T1000", "2024-03-01T10:00:00.000"},
        {"2024-0301 10:00", "2024-03-01T10:00:00.000"},
        {"2024-03-01T10Z", "2024-03-01T10:00:00.000Z"},
        {"2024-03-01", "2024-03-01T00:00:00.000"},
        {"2024-07-15T12:30:00", "2024-07-15T12:30:00.000"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
        {"+002024-03-01T10:00:00Z", "2024-03-01T10:00:00.000Z"},
        {"12345-01-01T00:00:00Z", "+012345-01-01T00:00:00.000Z"},
        {"-000001-12-31T23:59:59Z", "-000001-12-31T23:59:59.000Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
        {"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z"},
        // Malformed texts.
        {"", nullptr},
        {"yesterday", nullptr},
        {"24-03-01", nullptr},
        {"2024-3-1", nullptr},
        {"1234567-01-01", nullptr},
        {"2024-03-01T", nullptr},
        {"2024-03-01T1", nullptr},
        {"2024-03-01T10:", nullptr},
        {"2024-03-01T10:00:00.", nullptr},
        {"2024-03-01T10:00:00.Z", nullptr},
        {"2024-03-01T10:00:00ZZ", nullptr},
        {"2024-03-01T10:00:00 ", nullptr},
        {"2024-03-01T10:00:00+5", nullptr},
        {"2024-03-01T10:00:00+05:", nullptr},
        {"2024-03-01X10:00", nullptr},
        {"2024-03-01Z", nullptr},
        {" 2024-03-01", nullptr},
        // Fields out of range are refused rather than rolled over into the next unit.
        {"2024-13-01T00:00:00Z", nullptr},
        {"2024-00-10T00:00:00Z", nullptr},
        {"2024-03-32T00:00:00Z", nullptr},
        {"2023-02-29T00:00:00Z", nullptr},
        {"2024-04-31", nullptr},
        {"2024-03-01T24:00:00Z", nullptr},
        {"2024-03-01T10:60:00Z", nullptr},
        {"2024-03-01T10:00:60Z", nullptr},
        {"2024-03-01T10:00:00+24:00", nullptr},
        {"2024-03-01T10:00:00+05:60", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<DateTime> t = DateTime::tryParseIso(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(t.has_value()) << t->toIsoString();
            continue;
        }
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->toIsoString(), c.written);
        const std::string written = c.written;
        EXPECT_EQ(t->isUtc(), written.back() == 'Z');
        // What is written reads back as the same value.
        EXPECT_EQ(DateTime::tryParseIso(t->toIsoString()), t);
    }
}

TEST_P(DateTimeIso, InstantOfALocalTimeFollowsTheZone) {
    const std::string zone = GetParam();
    struct Case {
        const char* local;
        const char* utcInUzt;
        const char* utcInEst;
    };
    const Case cases[] = {
        {"2024-03-01T10:00:00", "2024-03-01T05:00:00.000Z", "2024-03-01T15:00:00.000Z"},
        {"2024-07-01T10:00:00", "2024-07-01T05:00:00.000Z", "2024-07-01T14:00:00.000Z"},
        {"2024-03-01", "2024-02-29T19:00:00.000Z", "2024-03-01T05:00:00.000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        const auto t = DateTime::tryParseIso(c.local);
        ASSERT_TRUE(t.has_value());
        EXPECT_FALSE(t->isUtc());
        EXPECT_EQ(t->toUtc().toIsoString(), zone == "UZT-5" ? c.utcInUzt : c.utcInEst);
    }
}

TEST_P(DateTimeIso, UtcAndLocalOfOneInstantAreUnequal) {
    const auto utc = DateTime::tryParseIso("2024-03-01T10:00:00Z");
    ASSERT_TRUE(utc.has_value());
    const DateTime local = utc->toLocal();
    const auto reread = DateTime::tryParseIso(local.toIsoString());
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->micros, utc->micros);
    EXPECT_FALSE(reread->isUtc());
    EXPECT_NE(*reread, *utc);
    EXPECT_EQ(reread->toUtc(), *utc);
}

TEST_P(DateTimeIso, TextFormUsesASpace) {
    EXPECT_EQ(DateTime::tryParseIso("2024-03-01T10:00:00.5Z")->toString(),
              "2024-03-01 10:00:00.500Z");
    EXPECT_EQ(DateTime::tryParseIso("2024-03-01T10:00:00.000007")->toString(),
              "2024-03-01 10:00:00.000007");
}

// The second before the epoch is the one instant for which mktime answers -1 without failing.
TEST(DateTimeIsoLocal, SecondBeforeTheEpochReads) {
    test::ScopedTimeZone zone{"UZT-5"};
    const auto t = DateTime::tryParseIso("1970-01-01T04:59:59");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->micros, -1'000'000);
}

// A wall-clock time the clocks jump over still reads, as a real instant that reads back.
TEST(DateTimeIsoLocal, TimeInTheSpringGap) {
    test::ScopedTimeZone zone{"EST5EDT,M3.2.0,M11.1.0"};
    const auto t = DateTime::tryParseIso("2024-03-10T02:30:00");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(DateTime::tryParseIso(t->toIsoString()), t);
}

// Local times are turned into instants through kept hours; every second of the days the clocks
// change on must still read as mktime reads it, in zones that change on the hour, at half past,
// by half an hour, or not at all, and after the zone itself changed.
TEST(DateTimeIsoLocal, EveryLocalSecondOfAChangeDayReadsAsTheZoneRulesSay) {
    struct Zone {
        const char* tz;
        std::vector<const char*> days;
    };
    const Zone zones[] = {
        {"UZT-5", {"2024-03-10", "2024-11-03"}},
        {"EST5EDT,M3.2.0,M11.1.0", {"2024-03-10", "2024-11-03", "2024-02-29"}},
        {"XST5XDT,M3.2.0/2:30,M11.1.0/1:30", {"2024-03-10", "2024-11-03"}},
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", {"2024-10-06", "2024-04-07"}},
    };
    for (const Zone& zone : zones) {
        test::ScopedTimeZone scoped{zone.tz};
        for (const char* day : zone.days) {
            for (int hour = 0; hour < 24; ++hour) {
                for (int minute = 0; minute < 60; ++minute) {
                    for (int second : {0, 29, 59}) {
                        char text[32];
                        std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d", day, hour, minute,
                                      second);
                        SCOPED_TRACE(std::string(zone.tz) + " " + text);
                        const auto read = DateTime::tryParseIso(text);
                        ASSERT_TRUE(read.has_value());
                        std::tm tm{};
                        ASSERT_EQ(
                            std::sscanf(day, "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday), 3);
                        tm.tm_year -= 1900;
                        tm.tm_mon -= 1;
                        tm.tm_hour = hour;
                        tm.tm_min = minute;
                        tm.tm_sec = second;
                        tm.tm_isdst = -1;
                        const std::int64_t expected = mktime(&tm);
                        if (read->epochSeconds() == expected) continue;
                        // In the repeated hour both instants are that wall-clock time; mktime's
                        // own choice between them depends on what it was asked before.
                        const DateTimeFields back = fieldsOf(*read);
                        EXPECT_EQ(std::make_tuple(back.hour, back.minute, back.second),
                                  std::make_tuple(hour, minute, second));
                        EXPECT_EQ(std::llabs(read->epochSeconds() - expected) % 1800, 0);
                    }
                }
            }
        }
    }
    // The same text under another zone: nothing kept from the last one is used.
    std::optional<std::int64_t> inUzt;
    {
        test::ScopedTimeZone scoped{"UZT-5"};
        inUzt = DateTime::tryParseIso("2024-07-01T10:00:00")->epochSeconds();
    }
    test::ScopedTimeZone scoped{"EST5EDT,M3.2.0,M11.1.0"};
    EXPECT_EQ(DateTime::tryParseIso("2024-07-01T10:00:00")->epochSeconds() - *inUzt, 9 * 3600);
}

TEST(DateTimeIsoLocal, NegativeInstantsRoundDown) {
    // 1969-12-31T23:59:59.5Z: whole seconds and milliseconds round towards the past.
    const DateTime t{-500'000, true};
    EXPECT_EQ(t.epochSeconds(), -1);
    EXPECT_EQ(t.epochMillis(), -500);
    EXPECT_EQ(t.toIsoString(), "1969-12-31T23:59:59.500Z");
    const DateTime earliest{std::numeric_limits<std::int64_t>::min(), true};
    EXPECT_EQ(earliest.epochSeconds(), std::numeric_limits<std::int64_t>::min() / 1'000'000 - 1);
}

}  // namespace
}  // namespace kelmor
