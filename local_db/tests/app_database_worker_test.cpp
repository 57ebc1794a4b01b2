// The database worker: a transaction SQLite ends by itself commits nothing of its closure. What
// reaches the file is seen from another connection to it.
#include "local_db/src/database/app_database.h"

#include "local_db/src/database/database_error.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"
#include "tests/support/temp_dir.h"

#include <QObject>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

constexpr const char* kSchema =
    "CREATE TABLE products (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE parents (id TEXT PRIMARY KEY);"
    "CREATE TABLE children (id TEXT PRIMARY KEY,"
    " parent_id TEXT REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);";

struct OrderRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void insertProduct(Db& c, const std::string& id) {
    c.execute("INSERT INTO products (id, name) VALUES (?, ?)", id, "name " + id);
}

// The product ids another connection sees in the file: what has committed.
std::string committedIds(const std::string& path) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string ids;
    if (sqlite3_prepare_v2(h, "SELECT id FROM products ORDER BY id", -1, &st, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (!ids.empty()) ids += ",";
            ids += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ids;
}

// SQLite ends the whole transaction by itself after some errors (here a full disk) even when
// they happen in a nested one. Whatever the closure does afterwards must neither commit on its
// own nor be reported as done, and watchers hear of nothing; a statement that SQLite undoes
// alone leaves the transaction going.
TEST(AppDatabase, TransactionEndedBySqliteCommitsNothingOfItsClosure) {
    struct Case {
        const char* name;
        std::function<void(Db&)> afterNestedFailure;
        const char* nested;  // the statement that fails inside the nested transaction
        std::string committed;
        bool fails;
        bool laterStatementFails;  // seen by the closure itself
    };
    const char* oneLargeRow = "INSERT INTO products (id, name) VALUES ('F', zeroblob(1000000))";
    const char* manyLargeRows = "INSERT INTO products SELECT 'F' || value, zeroblob(100000) FROM"
                                " (SELECT 1 AS value UNION ALL SELECT 2)";
    const std::vector<Case> cases = {
        {"the closure goes on writing", [](Db& c) { insertProduct(c, "C"); }, oneLargeRow, "", true,
         true},
        {"the closure only reads", [](Db& c) { c.query("SELECT COUNT(*) FROM products").step(); },
         oneLargeRow, "", true, true},
        {"the closure swallows every later failure",
         [](Db& c) {
             try {
                 insertProduct(c, "C");
             } catch (const DatabaseError&) {
             }
         },
         oneLargeRow, "", true, false},
        {"the closure goes on after SQLite undid the statement alone",
         [](Db& c) { insertProduct(c, "C"); }, manyLargeRows, "A,C", false, false},
    };
    struct Path {
        const char* name;
        bool shared;  // submitted as AppDatabase::transaction, or as run with its own transaction
    };
    for (const Path& path : {Path{"own transaction", false}}) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(std::string(path.name) + ": " + tc.name);
            TempDatabase db;
            db.run([](Db& c) {
                c.executeScript(kSchema);
                auto pages = c.query("PRAGMA page_count");
                pages.step();
                c.execute("PRAGMA max_page_count = " + std::to_string(pages.int64At(0) + 2));
            });
            int told = 0;
            QObject context;
            db->watch({"products"}, &context, [&] { ++told; });

            std::string laterStatementError;
            auto work = [&](Db& c) {
                insertProduct(c, "A");
                try {
                    c.transaction([&](Db& inner) { inner.execute(tc.nested); });
                    ADD_FAILURE() << "the disk did not fill";
                } catch (const SqliteError& e) {
                    EXPECT_EQ(e.code(), SQLITE_FULL);
                }
                try {
                    tc.afterNestedFailure(c);
                } catch (const DatabaseError& e) {
                    laterStatementError = e.what();
                    throw;
                }
            };
            std::string error;
            try {
                if (path.shared) {
                    db.transaction(work);
                } else {
                    db.run([&](Db& c) { c.transaction(work); });
                }
            } catch (const SqliteError& e) {
                EXPECT_EQ(e.code(), SQLITE_FULL);
                error = e.what();
            }
            test::spinFor(20);
            EXPECT_EQ(committedIds(db.path()), tc.committed);
            if (tc.fails) {
                EXPECT_EQ(error, "database or disk is full");
                EXPECT_EQ(told, 0);
            } else {
                EXPECT_EQ(error, "");
                EXPECT_EQ(told, 1);
            }
            EXPECT_EQ(laterStatementError,
                      tc.laterStatementFails ? "database or disk is full" : "");
            // The connection is out of the transaction and works again.
            db.run([](Db& c) { c.execute("PRAGMA max_page_count = 1000000"); });
            db.transaction([](Db& c) { insertProduct(c, "Z"); });
            EXPECT_NE(committedIds(db.path()).find('Z'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kelmor::db
