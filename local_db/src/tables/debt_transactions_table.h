// The debt ledger: one row per charge, repayment, reversal or payroll deduction of a customer's
// or an employee's debt. There is no raw_json: the row is the record. A repayment's id doubles
// as its idempotency key.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// direction, debtor_type: the upper-case wire words of the debt records. amount is always
// positive; the direction gives its sign. due_date is a date held as local midnight. A row is
// known to the cloud when synced_at or cloud_lsn is set.
#define KELMOR_DEBT_TRANSACTIONS_COLUMNS(COL)                                                      \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(direction, Text, Required)                                                                 \
    COL(debtorType, Text, Nullable)                                                                \
    COL(debtorId, Text, Nullable)                                                                  \
    COL(amount, Real, Required)                                                                    \
    COL(orderId, Text, Nullable)                                                                   \
    COL(paymentId, Text, Nullable)                                                                 \
    COL(method, Text, Nullable)                                                                    \
    COL(cashierSessionId, Text, Nullable)                                                          \
    COL(employeeId, Text, Nullable)                                                                \
    COL(occurredAt, DateTime, Required)                                                            \
    COL(dueDate, DateTime, Nullable)                                                               \
    COL(note, Text, Nullable)                                                                      \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(createdAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)

KELMOR_TABLE(DebtTransactionsTable, "debt_transactions", DebtTransactionRow,
             DebtTransactionsCompanion, KELMOR_DEBT_TRANSACTIONS_COLUMNS)

}  // namespace kelmor::db
