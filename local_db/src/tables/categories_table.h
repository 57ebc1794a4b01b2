// The categories table: the menu categories as the cloud lists them, the whole Category record
// as JSON in raw_json.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// Each line gives the row field, its kind and its mode, with a value only for Default; the SQL
// name is derived from the field, so sortOrder becomes sort_order. A null sortOrder stays distinct
// from position 0. Both booleans need their default, as makeColumn refuses to compile one without
// it.
#define KELMOR_CATEGORIES_COLUMNS(COL)                                                             \
    COL(id, Text, Key)                                                                             \
    COL(deviceId, Text, Required)                                                                  \
    COL(name, Text, Required)                                                                      \
    COL(sortOrder, Integer, Nullable)                                                              \
    COL(isActive, Bool, Default, true)                                                             \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

// The column list is passed by name, not expanded here, so the table macro can supply its own COL.
KELMOR_TABLE(CategoriesTable, "categories", CategoryRow, CategoriesCompanion,
             KELMOR_CATEGORIES_COLUMNS)

}  // namespace kelmor::db
