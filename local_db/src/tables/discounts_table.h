// The discounts table: part of the schema so that a file holds it and the full wipe empties
// it; nothing reads or writes its rows.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_DISCOUNTS_COLUMNS(COL)                                                              \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(type, Text, Required)                                                                      \
    COL(isActive, Bool, Default, true)                                                             \
    COL(promoCode, Text, Nullable)                                                                 \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE_WITHOUT_COMPANION(DiscountsTable, "discounts", DiscountRow, KELMOR_DISCOUNTS_COLUMNS)

}  // namespace kelmor::db
