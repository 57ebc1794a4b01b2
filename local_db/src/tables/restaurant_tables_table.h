// The restaurant_tables table: the dining tables of the floor plan with their live occupancy,
// the whole RestaurantTable record as JSON in raw_json (its roomId never null).
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// section: the record's section text (the room id for tables from the cloud); version: the
// optimistic version of occupancy writes; cloud_lsn: written by nothing, NULL in the rows this
// system inserts.
#define KELMOR_RESTAURANT_TABLES_COLUMNS(COL)                                                      \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(roomId, Text, Nullable)                                                                    \
    COL(number, Integer, Required)                                                                 \
    COL(section, Text, Required)                                                                   \
    COL(status, Text, Required)                                                                    \
    COL(currentOrderId, Text, Nullable)                                                            \
    COL(version, Integer, Default, 0)                                                              \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(RestaurantTablesTable, "restaurant_tables", RestaurantTableRow,
             RestaurantTablesCompanion, KELMOR_RESTAURANT_TABLES_COLUMNS)

}  // namespace kelmor::db
