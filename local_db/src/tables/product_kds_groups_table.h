// The product_kds_groups table: which product belongs to which KDS group. Bindings name both
// sides by id only; they survive the wipes.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_PRODUCT_KDS_GROUPS_COLUMNS(COL)                                                     \
    COL(productId, Text, Key)                                                                      \
    COL(groupId, Text, Key)                                                                        \
    COL(createdAt, DateTime, DefaultNow)

KELMOR_TABLE(ProductKdsGroupsTable, "product_kds_groups", ProductKdsGroupRow,
             ProductKdsGroupsCompanion, KELMOR_PRODUCT_KDS_GROUPS_COLUMNS)

}  // namespace kelmor::db
