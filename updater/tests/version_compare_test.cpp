/*
 * Pins down the version rules with tables of pairs. The three functions differ in what they do
 * with equal numbers and unreadable text: isNewerVersion compares numbers alone, supersedesVersion
 * also lets a release replace its own pre-release, and compareVersions reports the order or none
 * if either text cannot be read.
 */
#include "updater/version_compare.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmor {
namespace {

// Shared by the first two tests; the last field is the expected answer of whichever function the
// test calls.
struct Case {
    const char* candidate;
    const char* current;
    bool newer;
};

TEST(VersionCompare, IsNewerVersion) {
    const Case cases[] = {
        {"1.2.10", "1.2.9", true},
        {"1.2.9", "1.2.10", false},
        {"1.10.0", "1.9.9", true},
        {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},
        {"1.2.0.1", "1.2", true},
        {"1.3.0-beta", "1.3.0", false},
        {"1.3.0", "1.3.0-beta", false},
        {"1.3.1-beta", "1.3.0", true},
        {"2.0.0+45", "2.0.0", false},
        {"2.0.0", "2.0.0+45", false},
        {"2.0.1+45", "2.0.0", true},
        {"2.0.0+build-7", "1.9", true},  // "+" is cut first: the "-" is metadata, not a tag
        {" 1.3 ", "1.2", true},
        {"v1.2", "1.0", false},
        {"2.0", "v1.2", false},
        {"latest", "1.0.0", false},
        {"", "1.0", false},
        {"1.0", "", false},
        {"1..2", "1.0", false},
        {"1.2.", "1.0", false},
        {"1.+2", "1.0", false},
        {"1.2 .3", "1.0", false},
        {"010.0", "9.0", true},  // leading zeros are still the number
        // Parts far beyond any integer type still compare as numbers.
        {"1.100000000000000000000000", "1.99999999999999999999999", true},
        {"1.99999999999999999999999", "1.100000000000000000000000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer);
    }
}

// With equal numbers only an untagged candidate over a tagged current one wins. Tags are not
// ranked among themselves: rc2 does not supersede rc1.
TEST(VersionCompare, SupersedesVersion) {
    const Case cases[] = {
        {"1.4.0", "1.4.0-rc1", true},  // a test build moves on to its release
        {"1.4", "1.4.0-rc1", true},
        {"1.4.0-rc1", "1.4.0", false},
        {"1.4.0-rc2", "1.4.0-rc1", false},
        {"1.4.0+7", "1.4.0", false},
        {"1.4.0", "1.4.0", false},
        {"1.4.1", "1.4.0", true},
        {"1.3.9", "1.4.0-rc1", false},
        {"v1.4", "1.4.0-rc1", false},
        {"1.4.0", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        EXPECT_EQ(supersedesVersion(c.candidate, c.current), c.newer);
    }
}

TEST(VersionCompare, CompareVersionsTellsAnUnreadableTextFromAnEqualOne) {
    struct Order {
        const char* a;
        const char* b;
        // The expected sign of the order; none when either text is unreadable, which must not be
        // mistaken for 0.
        std::optional<int> sign;
    };
    const Order cases[] = {
        {"1.10.0", "1.9.9", 1},        {"1.9.9", "1.10.0", -1},
        {"0.1.0", "0.1", 0},           {"1.2.0-rc1", "1.2.0", 0},  // the numbers alone
        {"1.2.0+7", "1.2.0", 0},       {"2", "10", -1},
        {"v1.2", "1.2", std::nullopt}, {"1.2", "", std::nullopt},
        {"1..2", "1.2", std::nullopt},
    };
    for (const Order& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const std::optional<int> order = compareVersions(c.a, c.b);
        ASSERT_EQ(order.has_value(), c.sign.has_value());
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
        if (order) EXPECT_EQ((*order > 0) - (*order < 0), *c.sign);
    }
}

}  // namespace
}  // namespace kelmor
