// A whole database of the current schema, indexes included, for the tests of one data-access
// class: besides the class's own operations they look at its stored rows and set up states
// with plain SQL (a soft-deleted row, a version, JSON written by an older build).
#pragma once

#include "local_db/src/database/db.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <stdexcept>
#include <string>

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

}  // namespace kelmor::test
