// The bulk deletions of the operator's dangerous actions: the full wipe (logout, clearing the
// local data) and the branch-scoped wipe (another branch selected). Each runs in one
// transaction: a failing DELETE undoes the whole wipe and reaches the caller.
#pragma once

#include "local_db/src/database/all_tables.h"
#include "local_db/src/tables/table_schema.h"

#include <vector>

namespace kelmor::db {

class Db;

// Deletes every row of every table, in the given order, except the printer groups, the KDS
// groups and their product bindings, which belong to this machine rather than to a sign-in.
// The schema, its version and SQLite's AUTOINCREMENT counters stay, so a new outbox entry
// still gets an id above every id used before.
void wipeAllData(Db& db, const std::vector<const TableSchema*>& tables = allTables());

// Deletes every row of the tables that belong to one branch: restaurant_tables, rooms, users,
// products, categories and stations, in this order.
void wipeBranchScopedData(Db& db);

}  // namespace kelmor::db
