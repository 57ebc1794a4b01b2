// The printer_groups table: the printer groups configured on this server, each the whole group
// (printers included) as opaque JSON in raw_json. It survives the wipes.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// kind: "items" (kitchen tickets) or "receipt" (bills and receipts).
#define KELMOR_PRINTER_GROUPS_COLUMNS(COL)                                                         \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(kind, Text, Default, "items")                                                              \
    COL(rawJson, Text, Required)                                                                   \
    COL(updatedAt, DateTime, DefaultNow)

KELMOR_TABLE(PrinterGroupsTable, "printer_groups", PrinterGroupRow, PrinterGroupsCompanion,
             KELMOR_PRINTER_GROUPS_COLUMNS)

}  // namespace kelmor::db
