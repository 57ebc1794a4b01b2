// Cash put into or taken out of the drawer during a cashier session, each recorded once per
// idempotency key, with the CashMovement record as JSON text in raw_json.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// operation: the upper-case wire word copied from the movement type. When the session is
// adopted by a cloud session, cashier_session_id and raw_json are rewritten together.
#define KELMOR_CASH_MOVEMENTS_COLUMNS(COL)                                                         \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(cashierSessionId, Text, Required)                                                          \
    COL(movementTypeId, Text, Required)                                                            \
    COL(operation, Text, Required)                                                                 \
    COL(amount, Real, Required)                                                                    \
    COL(note, Text, Nullable)                                                                      \
    COL(performedBy, Text, Nullable)                                                               \
    COL(idempotencyKey, Text, Required)                                                            \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(occurredAt, DateTime, Required)                                                            \
    COL(createdAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(CashMovementsTable, "cash_movements", CashMovementRow, CashMovementsCompanion,
             KELMOR_CASH_MOVEMENTS_COLUMNS)

}  // namespace kelmor::db
