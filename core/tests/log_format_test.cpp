/*
 * Pins the exact text that formatLogRecord makes from a LogRecord: a head line with time, level,
 * logger name and message, then indented ERROR and STACK parts when the record has them. Expected
 * strings are compared whole, so a change in spacing, digits or line breaks fails here.
 */
#include "core/utils/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kelmor {
namespace {

TEST(LogFormat, SkeletonLine) {
    // A changed TZ is taken up by tzset, so the two calls belong together and in this order.
    setenv("TZ", "UTC0", 1);
    tzset();
    const DateTime t = dateTimeFromFields({2024, 3, 3, 9, 41, 5, 123456, 0}, false);
    LogRecord r{t, LogLevel::Info, "main", "x", std::nullopt, std::nullopt};
    EXPECT_EQ(formatLogRecord(r), "[2024-03-03T09:41:05.123456] INFO main: x");
}

TEST(LogFormat, Entries) {
    // Varies the microseconds alone; the rest of the time stays the same for all cases.
    const auto at = [](int us) { return dateTimeFromFields({2024, 3, 3, 9, 41, 5, us, 0}, false); };
    struct Case {
        const char* name;
        LogRecord record;
        const char* expected;
    };
    // The fraction has three digits when the microseconds are a multiple of 1000 and six
    // otherwise: 123000 gives .123, 0 gives .000 and 7 gives .000007. Masking replaces just the
    // secret value, so the refresh_token key and the word Bearer stay readable. Later lines of a
    // stack are not indented.
    const Case cases[] = {
        {"whole milliseconds end after three digits",
         {at(123000), LogLevel::Info, "main", "x", std::nullopt, std::nullopt},
         "[2024-03-03T09:41:05.123] INFO main: x"},
        {"zero fraction",
         {at(0), LogLevel::Warning, "rest", "slow", std::nullopt, std::nullopt},
         "[2024-03-03T09:41:05.000] WARNING rest: slow"},
        {"microseconds below one millisecond",
         {at(7), LogLevel::Fine, "db", "q", std::nullopt, std::nullopt},
         "[2024-03-03T09:41:05.000007] FINE db: q"},
        {"error on its own line",
         {at(123000), LogLevel::Severe, "main", "failed", "disk full", std::nullopt},
         "[2024-03-03T09:41:05.123] SEVERE main: failed\n    ERROR: disk full"},
        {"error then stack",
         {at(123000), LogLevel::Severe, "main", "failed", "boom", "#0 f()\n#1 g()"},
         "[2024-03-03T09:41:05.123] SEVERE main: failed\n    ERROR: boom\n    STACK: #0 f()\n#1 "
         "g()"},
        {"secrets in an error are hidden",
         {at(123000), LogLevel::Warning, "cloud", "refused",
          "POST /auth 401: {\"refresh_token\":\"r-123\"} Authorization: Bearer eyJ.x",
          std::nullopt},
         "[2024-03-03T09:41:05.123] WARNING cloud: refused\n    ERROR: POST /auth 401: "
         "{\"refresh_token\":\"***\"} Authorization: Bearer ***"},
        {"stack without error",
         {at(123000), LogLevel::Info, "main", "trace", std::nullopt, "#0 f()"},
         "[2024-03-03T09:41:05.123] INFO main: trace\n    STACK: #0 f()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatLogRecord(c.record), c.expected);
    }
}

}  // namespace
}  // namespace kelmor
