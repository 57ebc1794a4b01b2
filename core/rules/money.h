// Decisions on money: sums are floating-point amounts in sum, but whether an order is paid or a
// total still covers its payments is decided on whole units, each payment rounded on its own,
// so that the answer never depends on how the payments were split (1.95 + 8.04 pays the same
// 10.00 as 9.99 + 0.01 does, although their sum of reals is 9.989999999999998).
#pragma once

#include <cstdint>
#include <vector>

namespace kelmor {

// The largest amount the money decisions take exactly: well inside the doubles that still hold
// every tiyin, far beyond any sum a branch takes.
inline constexpr double kMaxMoneyAmount = 1e13;

// Whether an amount can be taken as money at all: finite and not beyond kMaxMoneyAmount.
bool isMoneyAmount(double amount);

// The amount in tiyin (hundredths of a sum), rounded half away from zero. NaN counts as 0 and
// amounts beyond kMaxMoneyAmount as that limit, so the result is always defined.
std::int64_t toTiyin(double amount);

// An amount that pays something: money (isMoneyAmount) of at least one tiyin.
bool isPositiveMoney(double amount);

// The amount rounded to whole tiyin, back in sum: the form of a figure worked out from sums of
// reals, so that 9.989999999999998 is shown as the 9.99 it is.
double roundedToTiyin(double amount);

// Each amount rounded to tiyin on its own, then added: 0.1 + 0.2 is 30 tiyin, like 0.3.
std::int64_t sumTiyin(const std::vector<double>& amounts);

// An order is fully paid when its total is above 0 and its payments reach it less one tiyin.
bool coversTotal(double total, const std::vector<double>& payments);

// A changed total may not go below what was paid for the order less a tenth of a tiyin; the
// total and each payment are compared in tenths of a tiyin.
bool totalKeepsPaid(double newTotal, const std::vector<double>& payments);

}  // namespace kelmor
