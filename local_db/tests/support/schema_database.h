// A temporary database of the current schema for the data-access tests, with the helpers they
// share: one stored row read by its id, and a line of SQL that sets up what no operation writes.
#pragma once

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <stdexcept>
#include <string>

namespace kelmor::test {

class SchemaDatabase : public TempDatabase {
public:
    SchemaDatabase() : TempDatabase(db::appSchemaHooks()) {}

    // The stored row, deleted or not; a missing row fails the test's closure.
    template <class Table> typename Table::Row storedRow(const std::string& id) {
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
