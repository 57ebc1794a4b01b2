// One charge of a debtor, in memory only, and the due date that the debtor's repayments have
// not yet reached.
#pragma once

#include "core/utils/date_time.h"

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct DebtCharge {
    std::string id;
    double amount = 0.0;
    DateTime occurredAt;
    std::optional<DateTime> dueDate;
};

// The due date of the oldest charge that the debtor's lowering entries, applied to the charges
// oldest first (same instant: smaller id first), have not paid off. Absent when the balance is
// below 0.01, when every charge counts as paid (within 0.01), and when that first unpaid
// charge has no due date.
std::optional<DateTime> oldestUnsettledDueDate(double balance,
                                               const std::vector<DebtCharge>& charges);

}  // namespace kelmor
