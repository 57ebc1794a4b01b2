// The whole schema for the tests of creation and wipes, and small helpers that look at a file
// through SQL.
#pragma once

#include "local_db/src/database/schema_creation.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/table_schema.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::test {

// Every table of the schema in declaration order.
const std::vector<const db::TableSchema*>& schemaUnderTest();

// Hooks that create schemaUnderTest() in a new file, telling the observer of each statement.
db::SchemaHooks creatingSchemaUnderTest(db::CreationObserver afterStatement = {});

// Which columns a sample row gives values to.
enum class SampleColumns {
    All,          // every column but an AUTOINCREMENT key
    RequiredOnly  // the columns an insert must give
};

// Inserts a row; n makes the keys and the unique values differ between rows. An extra column
// with an integer value is added when given.
void insertSampleRow(db::Db& c, const db::TableSchema& table, int n,
                     SampleColumns which = SampleColumns::All,
                     const std::optional<std::pair<std::string, std::int64_t>>& extra = {});

int countRows(db::Db& c, std::string_view table);

// Opens the file through AppDatabase with the hooks, runs one statement (which opens it) and
// closes it again; what the opening raised reaches the caller after the close.
void openOnce(const std::string& path, db::SchemaHooks hooks);

// (name, stored SQL) of the schema objects of one type ("table", "index") in creation order,
// without SQLite's own (sqlite_sequence, the indexes of primary keys).
std::vector<std::pair<std::string, std::string>> schemaObjects(db::Db& c, std::string_view type);

}  // namespace kelmor::test
