/*
 * Finds the due date a debtor is behind on by spending the repaid total on the charges, oldest
 * first, until one is not fully paid.
 */
#include "core/models/debt_charge.h"

#include <algorithm>

namespace kelmor {

std::optional<DateTime> oldestUnsettledDueDate(double balance,
                                               const std::vector<DebtCharge>& charges) {
    if (balance < 0.01 || charges.empty()) return std::nullopt;

    std::vector<const DebtCharge*> ordered;
    ordered.reserve(charges.size());
    double charged = 0.0;
    for (const DebtCharge& c : charges) {
        ordered.push_back(&c);
        charged += c.amount;
    }
    std::sort(ordered.begin(), ordered.end(), [](const DebtCharge* a, const DebtCharge* b) {
        if (a->occurredAt.micros != b->occurredAt.micros) {
            return a->occurredAt.micros < b->occurredAt.micros;
        }
        // Charges of the same instant are ordered by id, so the result does not depend on the
        // order of the input.
        return a->id < b->id;
    });

    // What the lowering entries paid, spent on the charges oldest first.
    double covered = charged - balance;
    // With charges of 30, 20 and 50 and a balance of 60, covered starts at 40. The first charge
    // leaves 10, which is less than 19.99, so the second charge's due date is returned. The 0.01
    // margin absorbs rounding in the sums.
    for (const DebtCharge* c : ordered) {
        if (covered < c->amount - 0.01) return c->dueDate;
        covered -= c->amount;
    }
    return std::nullopt;
}

}  // namespace kelmor
