#include "core/utils/date_time.h"

#include "tests/support/record_print.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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
