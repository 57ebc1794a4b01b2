// A real database file in a temporary folder, opened through AppDatabase on its worker, with
// helpers that run closures to completion on the event loop. Header-only: only the tests of
// packages that link pkg_local_db include it.
#pragma once

#include "local_db/src/database/app_database.h"
#include "local_db/src/tables/table_schema.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace kelmor::test {

class TempDatabase {
public:
    // Without hooks the file starts empty and the test creates the tables it needs; with
    // db::appSchemaHooks() it gets the whole schema at its first closure.
    explicit TempDatabase(db::SchemaHooks hooks = {})
        : path_(dir_.file("kelmor_pos.db")),
          db_(std::make_unique<db::AppDatabase>([path = path_] { return path; },
                                                std::move(hooks))) {}
    ~TempDatabase() {
        if (!db_->isClosed()) runTask(db_->close());
    }
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    db::AppDatabase& db() { return *db_; }
    db::AppDatabase* operator->() { return db_.get(); }
    const std::string& path() const { return path_; }
    std::string folder() const { return dir_.path(); }

    // Runs the closure on the worker and waits for its result (or rethrows its exception).
    template <typename F> auto run(F action) { return runTask(db_->run(std::move(action))); }
    template <typename F> auto transaction(F action) {
        return runTask(db_->transaction(std::move(action)));
    }

    // Creates the given tables from their descriptions.
    void createTables(std::initializer_list<const db::TableSchema*> tables) {
        std::string script;
        for (const db::TableSchema* table : tables)
            script += table->createSql();
        run([script](db::Db& c) { c.executeScript(script); });
    }

private:
    TempDir dir_;
    std::string path_;
    std::unique_ptr<db::AppDatabase> db_;
};

}  // namespace kelmor::test
