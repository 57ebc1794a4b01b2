// The full and the branch-scoped wipe on a file with rows in every table.
#include "local_db/src/database/data_wipe.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/sqlite/database_error.h"
#include "local_db/tests/support/schema_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::runTask;
using test::schemaUnderTest;

using Counts = std::map<std::string, int>;

// These four tables must hold the same row counts after the full wipe as before it. They are the
// reason the test below expects 35 emptied tables out of 39.
const std::set<std::string> kKeptByTheFullWipe = {"printer_groups", "product_printer_groups",
                                                  "kds_groups", "product_kds_groups"};
// Serves twice: as the tables the branch-scoped wipe must empty and as the exact set it must
// announce through tablesChanged.
const std::set<std::string> kBranchScoped = {"restaurant_tables", "rooms",      "users",
                                             "products",          "categories", "stations"};

// A new file with one row in every table and three outbox entries (ids 1 to 3).
class FilledDatabase {
public:
    // Members are built in declaration order, so the folder exists before the path, and the path
    // before the database. The path callback keeps its own copy of the string.
    FilledDatabase()
        : path_(dir_.file("kelmor_pos.db")),
          db_(std::make_unique<AppDatabase>([path = path_] { return path; },
                                            test::creatingSchemaUnderTest())) {
        runTask(db_->run([](Db& c) {
            c.transaction([](Db& t) {
                for (const TableSchema* table : schemaUnderTest()) {
                    // Three outbox rows rather than one, so that the id expected after the wipe,
                    // 4, is clearly apart from a restarted count, which would give 1.
                    const int rows = table->name() == "outbox_entries" ? 3 : 1;
                    for (int n = 1; n <= rows; ++n)
                        test::insertSampleRow(t, *table, n);
                }
            });
        }));
    }
    // Waits for the close to finish before the members go; the folder is destroyed last because it
    // is declared first.
    ~FilledDatabase() { runTask(db_->close()); }

    AppDatabase& db() { return *db_; }
    template <typename F> auto run(F action) { return runTask(db_->run(std::move(action))); }

    Counts counts() {
        return run([](Db& c) {
            Counts counts;
            for (const TableSchema* table : schemaUnderTest())
                counts[table->name()] = test::countRows(c, table->name());
            return counts;
        });
    }

private:
    test::TempDir dir_;
    std::string path_;
    std::unique_ptr<AppDatabase> db_;
};

// Works on a copy of the counts and zeroes the named tables. A name that is not among the counts
// is ignored, so it adds no entry.
Counts expectedAfterWipe(const Counts& before, const std::set<std::string>& emptied) {
    Counts expected = before;
    for (auto& [name, count] : expected) {
        if (emptied.count(name)) count = 0;
    }
    return expected;
}

TEST(DataWipe, FullWipeKeepsOnlyTheGroupsAndTheirBindings) {
    FilledDatabase db;
    const Counts before = db.counts();
    // Pins the size of the schema: a table added later fails here until it is decided whether the
    // full wipe keeps it.
    ASSERT_EQ(before.size(), 39u);
    const auto schemaBefore = db.run([](Db& c) { return test::schemaObjects(c, "index"); });

    db.run([](Db& c) { wipeAllData(c, schemaUnderTest()); });

    std::set<std::string> emptied;
    for (const auto& [name, count] : before) {
        if (!kKeptByTheFullWipe.count(name)) emptied.insert(name);
    }
    EXPECT_EQ(emptied.size(), 35u);
    EXPECT_EQ(db.counts(), expectedAfterWipe(before, emptied));
    // The insert and the reads share one run, so the last row id belongs to the outbox row added
    // here.
    const auto [version, indexes, nextOutboxId] = db.run([](Db& c) {
        const TableSchema* outbox = nullptr;
        for (const TableSchema* table : schemaUnderTest()) {
            if (table->name() == "outbox_entries") outbox = table;
        }
        // The 9 picks the sample content, not the id: the table still hands out the next id by
        // itself.
        test::insertSampleRow(c, *outbox, 9);
        return std::make_tuple(c.userVersion(), test::schemaObjects(c, "index"),
                               c.lastInsertRowid());
    });
    EXPECT_EQ(version, 38);
    EXPECT_EQ(indexes, schemaBefore);
    EXPECT_EQ(nextOutboxId, 4) << "an outbox id was used again after the wipe";
}

TEST(DataWipe, BranchScopedWipeEmptiesOnlyTheBranchTables) {
    FilledDatabase db;
    const Counts before = db.counts();
    // Gathers the union of the announced tables, so the check holds whether the wipe reports them
    // in one signal or in several.
    TableSet told;
    QObject::connect(&db.db(), &AppDatabase::tablesChanged,
                     [&](const TableSet& tables) { told.insert(tables.begin(), tables.end()); });

    runTask(db.db().wipeBranchScopedData());

    EXPECT_EQ(db.counts(), expectedAfterWipe(before, kBranchScoped));
    // The signal may arrive after the wipe's task has finished, so the test waits for it before
    // comparing.
    EXPECT_TRUE(test::spinUntil([&] { return !told.empty(); }));
    EXPECT_EQ(told, TableSet(kBranchScoped.begin(), kBranchScoped.end()));
}

// A DELETE that fails in the middle of a wipe undoes the tables emptied before it.
TEST(DataWipe, FailingWipeEmptiesNothing) {
    struct Case {
        const char* name;
        const char* refusingTable;  // emptied after some other tables
        QCoro::Task<void> (AppDatabase::*wipe)();
    };
    for (const Case& tc : {Case{"full", "customers", &AppDatabase::wipeAllData},
                           Case{"branch-scoped", "products", &AppDatabase::wipeBranchScopedData}}) {
        SCOPED_TRACE(tc.name);
        FilledDatabase db;
        // The trigger fires per deleted row, so it needs the row the fixture put into the table.
        // ABORT makes that DELETE fail, and its message is what the caller gets.
        db.run([&](Db& c) {
            c.execute(std::string("CREATE TRIGGER refuse BEFORE DELETE ON ") + tc.refusingTable +
                      " BEGIN SELECT RAISE(ABORT, 'deleting is refused'); END");
        });
        const Counts before = db.counts();
        try {
            runTask((db.db().*tc.wipe)());
            ADD_FAILURE() << "the wipe succeeded";
        } catch (const SqliteError& e) {
            EXPECT_STREQ(e.what(), "deleting is refused");
        }
        // Equal counts in all the tables mean that the ones emptied before the refusal got their
        // rows back.
        EXPECT_EQ(db.counts(), before);
    }
}

}  // namespace
}  // namespace kelmor::db
