// The rooms table: the rooms and halls of the branch as the cloud lists them, the whole Room
// record as JSON in raw_json.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// The column list is handed to whatever macro is passed as COL, one call per column: name, type,
// kind and, for Default, the value. Line order is column order, which rowToJson follows for its
// keys. Required columns carry no default here, so the writer has to supply them. Every line but
// the last needs its trailing backslash, or the list ends early.
#define KELMOR_ROOMS_COLUMNS(COL)                                                                  \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(capacity, Integer, Default, 0)                                                             \
    COL(displayOrder, Integer, Default, 0)                                                         \
    COL(active, Bool, Default, true)                                                               \
    COL(serviceFeePercent, Real, Default, 0.0)                                                     \
    COL(fixedPrice, Real, Default, 0.0)                                                            \
    COL(hourlyPrice, Real, Default, 0.0)                                                           \
    COL(parentRoomId, Text, Nullable)                                                              \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

// The table, row and companion come from this one list, so a column is added there;
// referenceTables() picks up the table through RoomsTable::spec().
KELMOR_TABLE(RoomsTable, "rooms", RoomRow, RoomsCompanion, KELMOR_ROOMS_COLUMNS)

}  // namespace kelmor::db
