// The delivery orders table: part of the schema, created with it and emptied by the full wipe,
// but nothing writes or reads its rows, so it has no companion.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_DELIVERY_ORDERS_COLUMNS(COL)                                                        \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(orderNumber, Text, Required)                                                               \
    COL(status, Text, Required)                                                                    \
    COL(customerPhone, Text, Required)                                                             \
    COL(driverId, Text, Nullable)                                                                  \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE_WITHOUT_COMPANION(DeliveryOrdersTable, "delivery_orders", DeliveryOrderRow,
                               KELMOR_DELIVERY_ORDERS_COLUMNS)

}  // namespace kelmor::db
