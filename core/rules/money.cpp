#include "core/rules/money.h"

#include <cmath>

namespace kelmor {

namespace {

// The amount in units of 1/scale sum, within the limits of kMaxMoneyAmount.
std::int64_t inUnits(double amount, double scale) {
    if (std::isnan(amount)) return 0;
    if (amount > kMaxMoneyAmount) amount = kMaxMoneyAmount;
    if (amount < -kMaxMoneyAmount) amount = -kMaxMoneyAmount;
    return std::llround(amount * scale);
}

std::int64_t sumUnits(const std::vector<double>& amounts, double scale) {
    std::int64_t sum = 0;
    for (const double amount : amounts)
        sum += inUnits(amount, scale);
    return sum;
}

constexpr double kTiyinPerSum = 100;
// Tenths of a tiyin: the unit of the below-paid guard, whose allowance is one of them.
constexpr double kMillisPerSum = 1000;

}  // namespace

bool isMoneyAmount(double amount) {
    return std::isfinite(amount) && std::fabs(amount) <= kMaxMoneyAmount;
}

std::int64_t toTiyin(double amount) {
    return inUnits(amount, kTiyinPerSum);
}

bool isPositiveMoney(double amount) {
    return isMoneyAmount(amount) && toTiyin(amount) > 0;
}

double roundedToTiyin(double amount) {
    return static_cast<double>(toTiyin(amount)) / kTiyinPerSum;
}

std::int64_t sumTiyin(const std::vector<double>& amounts) {
    return sumUnits(amounts, kTiyinPerSum);
}

bool coversTotal(double total, const std::vector<double>& payments) {
    return total > 0 && sumTiyin(payments) >= toTiyin(total) - 1;
}

bool totalKeepsPaid(double newTotal, const std::vector<double>& payments) {
    return inUnits(newTotal, kMillisPerSum) >= sumUnits(payments, kMillisPerSum) - 1;
}

}  // namespace kelmor
