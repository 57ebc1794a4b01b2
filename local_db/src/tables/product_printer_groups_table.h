// The product_printer_groups table: which product is printed by which printer group. Bindings
// name both sides by id only; they survive the wipes.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_PRODUCT_PRINTER_GROUPS_COLUMNS(COL)                                                 \
    COL(productId, Text, Key)                                                                      \
    COL(groupId, Text, Key)                                                                        \
    COL(createdAt, DateTime, DefaultNow)

KELMOR_TABLE(ProductPrinterGroupsTable, "product_printer_groups", ProductPrinterGroupRow,
             ProductPrinterGroupsCompanion, KELMOR_PRODUCT_PRINTER_GROUPS_COLUMNS)

}  // namespace kelmor::db
