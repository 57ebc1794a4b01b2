// The kds_groups table: the kitchen display groups, each either a mirror of a cloud station
// (same id) or made in the monitoring window. It survives the wipes.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

#define KELMOR_KDS_GROUPS_COLUMNS(COL)                                                             \
    COL(id, Text, Key)                                                                             \
    COL(name, Text, Required)                                                                      \
    COL(color, Text, Nullable)                                                                     \
    COL(displayOrder, Integer, Default, 0)                                                         \
    COL(active, Bool, Default, true)                                                               \
    COL(updatedAt, DateTime, DefaultNow)

KELMOR_TABLE(KdsGroupsTable, "kds_groups", KdsGroupRow, KdsGroupsCompanion,
             KELMOR_KDS_GROUPS_COLUMNS)

}  // namespace kelmor::db
