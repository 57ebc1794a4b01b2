// The products table: the menu products as the cloud lists them, the whole Product record as
// JSON in raw_json, beside the columns of the menu order, the soft deletion and the branch's own
// stock counter.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// stock: the branch's counter of a product that tracks stock, NULL otherwise;
// cloud_stock_last_seen: the cloud's stock value at the last stock merge.
#define KELMOR_PRODUCTS_COLUMNS(COL)                                                               \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(name, Text, Required)                                                                      \
    COL(categoryId, Text, Required)                                                                \
    COL(price, Real, Required)                                                                     \
    COL(isAvailable, Bool, Default, true)                                                          \
    COL(isPopular, Bool, Default, false)                                                           \
    COL(sortOrder, Integer, Nullable)                                                              \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)                                                                   \
    COL(stock, Real, Nullable)                                                                     \
    COL(trackStock, Bool, Default, false)                                                          \
    COL(cloudStockLastSeen, Real, Nullable)

KELMOR_TABLE(ProductsTable, "products", ProductRow, ProductsCompanion, KELMOR_PRODUCTS_COLUMNS)

}  // namespace kelmor::db
