// The orders table: one row per order of the branch, the whole Order record as JSON text in
// raw_json beside the columns that queries filter, sort and total on.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// version: the optimistic version towards the terminals; cloud_lsn and reconciled_at: written
// only by the cloud synchronisation; deleted: the soft-delete flag.
#define KELMOR_ORDERS_COLUMNS(COL)                                                                 \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(orderType, Text, Required)                                                                 \
    COL(source, Text, Default, "own")                                                              \
    COL(status, Text, Required)                                                                    \
    COL(tableId, Text, Nullable)                                                                   \
    COL(customerPhone, Text, Nullable)                                                             \
    COL(cashierSessionId, Text, Nullable)                                                          \
    COL(total, Real, Default, 0.0)                                                                 \
    COL(discount, Real, Default, 0.0)                                                              \
    COL(version, Integer, Default, 0)                                                              \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(reconciledAt, DateTime, Nullable)                                                          \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(OrdersTable, "orders", OrderRow, OrdersCompanion, KELMOR_ORDERS_COLUMNS)

}  // namespace kelmor::db
