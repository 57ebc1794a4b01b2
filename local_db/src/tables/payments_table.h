// The payments table: one row per payment of an order, the whole Payment record as JSON text in
// raw_json beside the columns that queries filter on.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// method: the payment type's member name ("cash", "card", ...). A full write is an
// insert-or-replace, so the writer copies the stored cloud_lsn and synced_at into the companion
// first: the cloud's acknowledgement must survive a rewrite of the payment.
#define KELMOR_PAYMENTS_COLUMNS(COL)                                                               \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(orderId, Text, Required)                                                                   \
    COL(cashierSessionId, Text, Nullable)                                                          \
    COL(method, Text, Required)                                                                    \
    COL(amount, Real, Required)                                                                    \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(createdAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(PaymentsTable, "payments", PaymentRow, PaymentsCompanion, KELMOR_PAYMENTS_COLUMNS)

}  // namespace kelmor::db
