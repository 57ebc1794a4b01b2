// What the money writes add to the debt ledger: the charge of a sale on credit, made with its
// payment, and the repayments taken at the till (DebtService). Every entry row, the cloud's
// too, is built by one function of the ledger's DAO (db::debtEntryRow).
#pragma once

#include "core/utils/date_time.h"

namespace kelmor {

struct Payment;
namespace db {
class Db;
}

// Inside the payment's transaction: the ledger's charge of a payment of method debt, once per
// payment (nothing when the payment has its charge already).
void recordDebtCharge(db::Db& connection, const Payment& payment, const DateTime& now);

}  // namespace kelmor
