// The kinds of cash movement, pulled from the cloud and never edited at the branch. A type the
// cloud stops listing is retired by clearing is_active, never deleted.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_CASH_MOVEMENT_TYPES_COLUMNS(COL)                                                    \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(operation, Text, Required)                                                                 \
    COL(isActive, Bool, Default, true)                                                             \
    COL(sortOrder, Integer, Default, 0)                                                            \
    COL(updatedAt, DateTime, Required)

KELMOR_TABLE(CashMovementTypesTable, "cash_movement_types", CashMovementTypeRow,
             CashMovementTypesCompanion, KELMOR_CASH_MOVEMENT_TYPES_COLUMNS)

}  // namespace kelmor::db
