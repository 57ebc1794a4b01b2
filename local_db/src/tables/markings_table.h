// Product marking codes, each with the status word a terminal last reported for it. The system
// does not interpret the word.
#pragma once

#include "local_db/src/tables/table.h"

#include <string_view>

namespace kelmor::db {

// The product details are optional; a later write of the code that lacks them keeps the stored
// ones. created_at is the first write's time, updated_at the latest one's.
#define KELMOR_MARKINGS_COLUMNS(COL)                                                               \
    COL(code, Text, Key)                                                                           \
    COL(productId, Text, Nullable)                                                                 \
    COL(productName, Text, Nullable)                                                               \
    COL(barcode, Text, Nullable)                                                                   \
    COL(status, Text, Required)                                                                    \
    COL(createdAt, DateTime, Required)                                                             \
    COL(updatedAt, DateTime, Required)

KELMOR_TABLE(MarkingsTable, "markings", MarkingRow, MarkingsCompanion, KELMOR_MARKINGS_COLUMNS)

// The status stored for an entry of a batch upload that carries none.
inline constexpr std::string_view kDefaultMarkingStatus = "inSold";

}  // namespace kelmor::db
