// The shifts table: one row per cashier session (a staff member working a till from opening to
// closing), the whole Shift record as JSON text in raw_json.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// version and cloud_lsn belong to the stored schema but nothing writes them. A full write is an
// insert-or-replace, so it also clears a deleted flag set earlier.
#define KELMOR_SHIFTS_COLUMNS(COL)                                                                 \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(userId, Text, Required)                                                                    \
    COL(status, Text, Required)                                                                    \
    COL(version, Integer, Default, 0)                                                              \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(startTime, DateTime, Required)                                                             \
    COL(endTime, DateTime, Nullable)                                                               \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(ShiftsTable, "shifts", ShiftRow, ShiftsCompanion, KELMOR_SHIFTS_COLUMNS)

}  // namespace kelmor::db
