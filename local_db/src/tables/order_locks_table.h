// The order locks table: at most one edit lease per order, held by a device (and, when known,
// an employee) until expires_at. An expired row stays until the next lock on the order replaces
// it or its holder releases it.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_ORDER_LOCKS_COLUMNS(COL)                                                            \
    COL(orderId, Text, Key)                                                                        \
    COL(deviceId, Text, Required)                                                                  \
    COL(employeeId, Text, Nullable)                                                                \
    COL(acquiredAt, DateTime, Required)                                                            \
    COL(expiresAt, DateTime, Required)                                                             \
    COL(lastHeartbeatAt, DateTime, Required)

KELMOR_TABLE(OrderLocksTable, "order_locks", OrderLockRow, OrderLocksCompanion,
             KELMOR_ORDER_LOCKS_COLUMNS)

}  // namespace kelmor::db
