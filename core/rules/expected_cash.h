// The cash that should be in the drawer of a cashier session, and which debt repayments put
// cash into it.
#pragma once

#include "core/models/cash_movement.h"
#include "core/models/debt_transaction.h"
#include "core/models/shift.h"

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// Beginning cash, plus cash sales, plus cash debt repayments, plus deposits, minus withdrawals
// of both kinds, minus the cash refunded on returns; added up in that order.
double expectedCash(const Shift& session, const std::vector<CashMovement>& movements,
                    double cashRefunds);

// A repayment puts money into the drawer only when it was paid in cash; one without a method
// (or with a blank one) is taken as cash. Card, transfer, Payme, Click or any other method
// never reaches the drawer. Letter case does not matter.
bool debtRepaymentIsDrawerCash(const std::optional<std::string>& method);

// The session's debtRepaymentsCash and debtRepaymentsCard from its ledger entries: only
// repayments count; cash ones by debtRepaymentIsDrawerCash, card ones by the method "card".
struct DebtRepaymentTotals {
    double cash = 0.0;
    double card = 0.0;
};
DebtRepaymentTotals debtRepaymentTotals(const std::vector<DebtTransaction>& entries);

}  // namespace kelmor
