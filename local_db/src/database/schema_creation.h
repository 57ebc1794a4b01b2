// Creating the schema of a new database file: every table, the indexes a new file gets and the
// schema version, committed together.
#pragma once

#include "local_db/src/tables/table_schema.h"

#include <functional>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

// Told the text of each creation statement after it ran. Tests stop the creation part-way by
// throwing from it.
using CreationObserver = std::function<void(std::string_view sql)>;

// Creates the tables in the given order, then the indexes (createIndexes), then stamps
// kSchemaVersion, all in one transaction: a creation that stops part-way leaves a file with no
// schema at version 0, which the next opening creates again. The journal mode cannot change
// inside a transaction; the opening sets it afterwards.
void createSchema(Db& db, const std::vector<const TableSchema*>& tables,
                  const CreationObserver& afterStatement = {});

// The indexes of a new file: the base list, then the second list (createV2Indexes).
void createIndexes(Db& db, const CreationObserver& afterStatement = {});
// The second list, each with IF NOT EXISTS; upgrades from the first schema version run it too.
void createV2Indexes(Db& db, const CreationObserver& afterStatement = {});

// The indexes that the order list and the day's order numbering need on a file with years of
// orders, each with IF NOT EXISTS. The opening runs them for every file with an orders table,
// new, upgraded or current alike, so that the schema version stays the one that builds without
// them accept. Building them on a long history takes seconds, once.
void createOrderQueryIndexes(Db& db, const CreationObserver& afterStatement = {});
// The index of the outbox's key sets and counts, with IF NOT EXISTS; run by the opening as the
// order query indexes are.
void createOutboxQueryIndexes(Db& db, const CreationObserver& afterStatement = {});
// The side record of the cloud version last applied to each order by a live cloud event, with
// IF NOT EXISTS; run by the opening as the order query indexes are.
void createCloudOrderVersions(Db& db, const CreationObserver& afterStatement = {});

}  // namespace kelmor::db
