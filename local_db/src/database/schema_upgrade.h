// Bringing a database file written by an older build up to the current schema version, one
// fixed step at a time.
#pragma once

#include "local_db/src/database/schema_creation.h"
#include "local_db/src/tables/table_schema.h"

#include <string_view>

namespace kelmor::db {

class Db;

// Runs, in their fixed order, the steps whose bound is above the stored version (1 to
// kSchemaVersion - 1), telling the observer the text of each schema statement after it ran;
// tests stop an upgrade part-way by throwing from it.
//
// Each step is one transaction that also records how far the file has come, so an upgrade
// stopped part-way (a failing statement, a killed process) leaves the file at the version of
// its last completed step and the next opening carries on from there. Where the bounds run
// downwards, the recorded version is the one below the lowest bound still to run, so nothing
// is skipped; the steps that may then run a second time only create what is missing or
// rewrite rows into the form they already have.
void upgradeSchema(Db& db, int storedVersion, const CreationObserver& afterStatement = {});

// Whether the file has a table of that name.
bool tableExists(Db& db, std::string_view name);

// Adds the column of the table's description (ALTER TABLE ... ADD COLUMN with its current
// definition) when the table exists and has no column of that name; returns whether it did.
bool addColumnIfMissing(Db& db, const TableSchema& table, std::string_view column,
                        const CreationObserver& afterStatement = {});

}  // namespace kelmor::db
