#include "core/utils/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kelmor {
namespace {

TEST(LogFormat, SkeletonLine) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const DateTime t = dateTimeFromFields({2024, 3, 3, 9, 41, 5, 123456, 0}, false);
    LogRecord r{t, LogLevel::Info, "main", "x", std::nullopt, std::nullopt};
    EXPECT_EQ(formatLogRecord(r), "[2024-03-03T09:41:05.123456] INFO main: x");
}

}  // namespace
}  // namespace kelmor
