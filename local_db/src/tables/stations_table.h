// The stations table: the kitchen stations as the cloud lists them, the whole Station record as
// JSON in raw_json, soft-deleted when the cloud stops listing one.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_STATIONS_COLUMNS(COL)                                                               \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(displayOrder, Integer, Default, 0)                                                         \
    COL(color, Text, Nullable)                                                                     \
    COL(active, Bool, Default, true)                                                               \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(StationsTable, "stations", StationRow, StationsCompanion, KELMOR_STATIONS_COLUMNS)

}  // namespace kelmor::db
