/*
 * Supports tests of the schema itself: it creates the schema with an observer, fills a table with
 * made-up rows, opens a database file once and reads back what SQLite stored. Tables come from the
 * program's own list and columns from the table descriptions, so a new table needs no change here.
 * insertSampleRow, countRows and schemaObjects work on a connection the caller already has,
 * whereas openOnce opens and closes its own database.
 */
#include "local_db/tests/support/schema_fixture.h"

#include "local_db/src/database/all_tables.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/tables/column_schema.h"
#include "tests/support/event_loop.h"

namespace kelmor::test {

namespace {

using db::ColumnKind;
using db::ColumnSchema;
using db::TableSchema;

}  // namespace

const std::vector<const TableSchema*>& schemaUnderTest() {
    return db::allTables();
}

db::SchemaHooks creatingSchemaUnderTest(db::CreationObserver afterStatement) {
    db::SchemaHooks hooks;
    // The closure owns the observer, as the hook runs after this function has returned.
    hooks.create = [afterStatement = std::move(afterStatement)](db::Db& c) {
        db::createSchema(c, schemaUnderTest(), afterStatement);
    };
    return hooks;
}

void insertSampleRow(db::Db& c, const TableSchema& table, int n, SampleColumns which,
                     const std::optional<std::pair<std::string, std::int64_t>>& extra) {
    std::string names;
    std::string marks;
    // Keeps names and marks in step: one placeholder for each column.
    auto add = [&](const std::string& name) {
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
        marks += marks.empty() ? "?" : ", ?";
    };
    std::vector<const ColumnSchema*> columns;
    for (const ColumnSchema& column : table.columns()) {
        // Left out so that SQLite assigns the number.
        if (column.autoIncrement()) continue;
        if (which == SampleColumns::RequiredOnly && !column.requiredOnInsert()) continue;
        add(column.name());
        columns.push_back(&column);
    }
    if (extra) add(extra->first);
    // SQL allows no empty column list, so a table with nothing to fill takes DEFAULT VALUES.
    db::Statement st = c.prepare("INSERT INTO \"" + table.name() + "\"" +
                                 (names.empty() ? std::string(" DEFAULT VALUES")
                                                : " (" + names + ") VALUES (" + marks + ")"));
    // Parameters count from 1. With n = 2 a text column name gets "name-2", a real 2.5 and a time
    // 1700000002.
    int index = 1;
    for (const ColumnSchema* column : columns) {
        switch (column->kind()) {
            case ColumnKind::Text: st.bind(index, column->name() + "-" + std::to_string(n)); break;
            case ColumnKind::Integer: st.bind(index, std::int64_t{n}); break;
            case ColumnKind::Real: st.bind(index, n + 0.5); break;
            case ColumnKind::Bool: st.bind(index, true); break;
            case ColumnKind::DateTime: st.bind(index, std::int64_t{1'700'000'000} + n); break;
        }
        ++index;
    }
    // The loop left index one past the last column, which is where extra was added.
    if (extra) st.bind(index, extra->second);
    st.execute();
}

int countRows(db::Db& c, std::string_view table) {
    auto st = c.query("SELECT COUNT(*) FROM \"" + std::string(table) + "\"");
    // COUNT(*) yields one row even for an empty table.
    st.step();
    return static_cast<int>(st.int64At(0));
}

void openOnce(const std::string& path, db::SchemaHooks hooks) {
    db::AppDatabase db([path] { return path; }, std::move(hooks));
    try {
        runTask(db.run([](db::Db& c) { c.execute("SELECT COUNT(*) FROM sqlite_master"); }));
    } catch (...) {
        // Closes on failure too, before the error goes on to the caller.
        runTask(db.close());
        throw;
    }
    runTask(db.close());
}

std::vector<std::pair<std::string, std::string>> schemaObjects(db::Db& c, std::string_view type) {
    // Indexes SQLite makes for a PRIMARY KEY have no SQL and drop out. The name test removes
    // tables such as sqlite_sequence; the underscore is escaped because LIKE would take it for any
    // character.
    auto st = c.query("SELECT name, sql FROM sqlite_master WHERE type = ? AND sql IS NOT NULL "
                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
                      type);
    std::vector<std::pair<std::string, std::string>> objects;
    while (st.step())
        objects.emplace_back(st.textAt(0), st.textAt(1));
    return objects;
}

}  // namespace kelmor::test
