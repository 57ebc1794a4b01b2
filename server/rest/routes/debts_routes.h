// The debt ledger under "/api/v1/pos/debts" (DebtService): debtors with their balances, one
// debtor's balance and history, and repayments recorded at the till.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class DebtService;

// GET "/debtors", "/debtors/<debtorId>/balance", "/debtors/<debtorId>/history";
// POST "/repayments".
Router buildDebtsRouter(std::shared_ptr<DebtService> debts);

}  // namespace kelmor
