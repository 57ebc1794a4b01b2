// The debt ledger under "/api/v1/pos/debts": debtors with their balances, one debtor's balance
// and history, and repayments recorded at the till, each once per id with its outbox entry in
// the same transaction.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

// GET "/debtors", "/debtors/<debtorId>/balance", "/debtors/<debtorId>/history";
// POST "/repayments".
Router buildDebtsRouter(std::shared_ptr<db::AppDatabase> database);

}  // namespace kelmor
