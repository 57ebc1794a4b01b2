// The order status event log: one row per status an order was given, never edited afterwards
// except for the cloud's acknowledgement (cloud_lsn and synced_at, set together).
#pragma once

#include "local_db/src/tables/table.h"

#include <cstdint>

namespace kelmor::db {

// from_status is NULL for an order's first event; priority is the rank of to_status
// (orderStatusRank), so that the status the cloud acknowledged last can be compared with the
// highest one the order took.
// raw_json is written once: a later cloud_lsn does not reach it.
#define KELMOR_ORDER_STATUS_EVENTS_COLUMNS(COL)                                                    \
    COL(id, Text, Key)                                                                             \
    COL(orderId, Text, Required)                                                                   \
    COL(fromStatus, Text, Nullable)                                                                \
    COL(toStatus, Text, Required)                                                                  \
    COL(deviceId, Text, Required)                                                                  \
    COL(employeeId, Text, Nullable)                                                                \
    COL(priority, Integer, Required)                                                               \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(occurredAt, DateTime, Required)                                                            \
    COL(appliedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(rawJson, Text, Required)

KELMOR_TABLE(OrderStatusEventsTable, "order_status_events", OrderStatusEventRow,
             OrderStatusEventsCompanion, KELMOR_ORDER_STATUS_EVENTS_COLUMNS)

}  // namespace kelmor::db
