/*
 * Pins the money rules, which count in whole tiyin, a hundredth of the unit, instead of comparing
 * sums of reals. Two questions are asked of a list of payments: whether they cover a total, and
 * whether a changed total still respects what was paid. The last test covers the conversion and
 * range checks, including values that are not finite.
 */
#include "core/rules/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// The same total paid in different splits must get the same answer: the plain sum of reals
// would not (1.95 + 8.04 is 9.989999999999998, 0.1 + 0.2 is 0.30000000000000004).
TEST(Money, FullyPaidDoesNotDependOnTheSplit) {
    struct Case {
        const char* label;
        double total;
        std::vector<double> payments;
        bool covered;
    };
    // One tiyin short still covers: 1.95 + 8.04 is 195 + 804 = 999 against 1000, while 998 is
    // refused. A total of 0 is not covered, even by a payment of 0.
    const Case cases[] = {
        {"10.00 as 9.99", 10.0, {9.99}, true},
        {"10.00 as 1.95 + 8.04", 10.0, {1.95, 8.04}, true},
        {"10.00 as 0.01 short in three parts", 10.0, {3.33, 3.33, 3.33}, true},
        {"10.00 as 9.98", 10.0, {9.98}, false},
        {"10.00 as 1.95 + 8.03", 10.0, {1.95, 8.03}, false},
        {"0.3 as 0.1 + 0.2", 0.3, {0.1, 0.2}, true},
        {"100 as 99.995", 100.0, {99.995}, true},
        {"overpaid", 100.0, {60.0, 60.0}, true},
        {"nothing paid", 100.0, {}, false},
        {"total 0", 0.0, {}, false},
        {"total 0 paid 0", 0.0, {0.0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(coversTotal(c.total, c.payments), c.covered);
    }
}

TEST(Money, LoweredTotalAgainstWhatWasPaid) {
    struct Case {
        const char* label;
        double newTotal;
        std::vector<double> payments;
        bool kept;
    };
    // The tolerance is finer than a tiyin: 0.299 passes against 0.3 and 0.298 does not, though
    // both round to 30 tiyin. With no payments there is nothing to protect, so a total of 0 is
    // kept.
    const Case cases[] = {
        {"0.299 after 0.3 at once", 0.299, {0.3}, true},
        {"0.299 after 0.1 + 0.2", 0.299, {0.1, 0.2}, true},
        {"0.298 after 0.1 + 0.2", 0.298, {0.1, 0.2}, false},
        {"0.29 after 0.3 at once", 0.29, {0.3}, false},
        {"99.998 after 100", 99.998, {100.0}, false},
        {"99.9995 after 100", 99.9995, {100.0}, true},
        {"raised", 120.0, {50.0, 50.0}, true},
        {"nothing paid", 0.0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(totalKeepsPaid(c.newTotal, c.payments), c.kept);
    }
}

TEST(Money, TiyinOfAnyAmountIsDefined) {
    EXPECT_EQ(toTiyin(1.005), 100);  // 1.005 is 1.00499999999999989... as a real
    EXPECT_EQ(toTiyin(0.125), 13);   // half away from zero
    EXPECT_EQ(toTiyin(-0.125), -13);
    // NaN becomes 0, and values beyond the limit are clamped to it with their sign, since
    // converting them straight to an integer would be undefined.
    EXPECT_EQ(toTiyin(std::nan("")), 0);
    EXPECT_EQ(toTiyin(std::numeric_limits<double>::infinity()), toTiyin(kMaxMoneyAmount));
    EXPECT_EQ(toTiyin(-1e300), -toTiyin(kMaxMoneyAmount));
    EXPECT_EQ(roundedToTiyin(1.95 + 8.04), 9.99);
    // Each part is rounded before adding: 10 + 20 = 30.
    EXPECT_EQ(sumTiyin({0.1, 0.2}), toTiyin(0.3));

    EXPECT_FALSE(isMoneyAmount(std::numeric_limits<double>::infinity()));
    // Finite, yet beyond the accepted range.
    EXPECT_FALSE(isMoneyAmount(1e14));
    EXPECT_TRUE(isMoneyAmount(-5.0));
    EXPECT_TRUE(isPositiveMoney(0.005));  // rounds to one tiyin
    EXPECT_FALSE(isPositiveMoney(0.004));
    EXPECT_FALSE(isPositiveMoney(-1.0));
}

}  // namespace
}  // namespace kelmor
