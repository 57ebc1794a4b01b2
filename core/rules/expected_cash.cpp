/*
 * Works out drawer cash and splits debt repayments by how they were paid, in plain doubles without
 * rounding. Both repayment functions read the method through one helper, so case and outer blanks
 * are treated alike in each.
 */
#include "core/rules/expected_cash.h"

#include "core/utils/text.h"

namespace kelmor {

double expectedCash(const Shift& session, const std::vector<CashMovement>& movements,
                    double cashRefunds) {
    double movementSum = 0.0;
    for (const CashMovement& m : movements) {
        // Every operation but a deposit is subtracted, so a newly added kind would lower the sum.
        movementSum += m.operation == CashMovementOperation::deposit ? m.amount : -m.amount;
    }
    return session.beginningCash + session.cashSales + session.debtRepaymentsCash + movementSum -
           cashRefunds;
}

namespace {

std::string methodWord(const std::optional<std::string>& method) {
    return method ? asciiUpper(trimWhitespace(*method)) : std::string();
}

}  // namespace

bool debtRepaymentIsDrawerCash(const std::optional<std::string>& method) {
    const std::string word = methodWord(method);
    return word.empty() || word == "CASH";
}

DebtRepaymentTotals debtRepaymentTotals(const std::vector<DebtTransaction>& entries) {
    DebtRepaymentTotals totals;
    for (const DebtTransaction& e : entries) {
        if (e.direction != DebtDirection::repayment) continue;
        if (debtRepaymentIsDrawerCash(e.method)) {
            totals.cash += e.amount;
        } else if (methodWord(e.method) == "CARD") {
            // Other methods enter neither total, so cash plus card can be less than all
            // repayments.
            totals.card += e.amount;
        }
    }
    return totals;
}

}  // namespace kelmor
