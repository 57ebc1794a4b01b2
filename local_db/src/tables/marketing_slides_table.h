// The marketing_slides table: part of the schema so that a file holds it and the full wipe
// empties it; nothing reads or writes its rows.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_MARKETING_SLIDES_COLUMNS(COL)                                                       \
    COL(id, Text, Key)                                                                             \
    COL(type, Text, Required)                                                                      \
    COL(sortOrder, Integer, Nullable)                                                              \
    COL(updatedAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)                                                             \
    COL(rawJson, Text, Required)

KELMOR_TABLE_WITHOUT_COMPANION(MarketingSlidesTable, "marketing_slides", MarketingSlideRow,
                               KELMOR_MARKETING_SLIDES_COLUMNS)

}  // namespace kelmor::db
