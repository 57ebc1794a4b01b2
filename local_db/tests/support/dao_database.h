// A whole database of the current schema, indexes included, for the tests of one data-access
// class: besides the class's own operations they look at its stored rows and set up states
// with plain SQL (a soft-deleted row, a version, JSON written by an older build).
#pragma once

#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"
#include "tests/support/temp_database.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::test {

template <class Table> class DaoDatabase : public TempDatabase {
public:
    DaoDatabase() : TempDatabase(db::appSchemaHooks()) {}

    // The stored row with that id; a missing row fails the test's closure.
    typename Table::Row row(const std::string& id) {
        return run([id](db::Db& c) {
            auto row = Table::findByKey(c, id);
            if (!row) throw std::runtime_error("no row " + id + " in " + Table::name());
            return *row;
        });
    }
    void sql(const std::string& text) {
        run([text](db::Db& c) { c.execute(text); });
    }
};

// The ids of records in the order a list gave them, and sorted for lists in SQLite's order.
template <class Record> std::vector<std::string> idsOf(const std::vector<Record>& records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const Record& r : records)
        ids.push_back(r.id);
    return ids;
}
template <class Record> std::vector<std::string> sortedIds(const std::vector<Record>& records) {
    std::vector<std::string> ids = idsOf(records);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace kelmor::test
