// The combos table: the set meals of the menu as the cloud lists them, the whole Combo record
// (slots and options included) as JSON in raw_json. Every combo pull replaces its contents.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// price: the record's comboPrice; sort_order: its displayOrder.
#define KELMOR_COMBOS_COLUMNS(COL)                                                                 \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(name, Text, Required)                                                                      \
    COL(categoryId, Text, Required)                                                                \
    COL(price, Real, Required)                                                                     \
    COL(sortOrder, Integer, Nullable)                                                              \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE(CombosTable, "combos", ComboRow, CombosCompanion, KELMOR_COMBOS_COLUMNS)

}  // namespace kelmor::db
