// The table layer on the column modes the orders table does not use: an AUTOINCREMENT key, a
// composite key, a current-time default, text and real defaults, and a table without companion.
#include "local_db/src/tables/table.h"

#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace kelmor::db {
namespace {

using test::TempDatabase;

// In SQL the names take snake_case, so nextAttemptAt becomes next_attempt_at, and SQL written by
// hand in the tests must use that form. Payload is the one column here that an insert has to give:
// the key is assigned, attempts has a default and nextAttemptAt may be null.
#define TEST_QUEUE_COLUMNS(COL)                                                                    \
    COL(id, Integer, AutoKey)                                                                      \
    COL(payload, Text, Required)                                                                   \
    COL(attempts, Integer, Default, 0)                                                             \
    COL(nextAttemptAt, DateTime, Nullable)
KELMOR_TABLE(QueueTable, "test_queue", QueueRow, QueueCompanion, TEST_QUEUE_COLUMNS)

#define TEST_BINDING_COLUMNS(COL)                                                                  \
    COL(productId, Text, Key)                                                                      \
    COL(groupId, Text, Key)                                                                        \
    COL(createdAt, DateTime, DefaultNow)
KELMOR_TABLE(BindingsTable, "test_bindings", BindingRow, BindingsCompanion, TEST_BINDING_COLUMNS)

#define TEST_NOTE_COLUMNS(COL)                                                                     \
    COL(id, Text, Key)                                                                             \
    COL(label, Text, Default, "it's")                                                              \
    COL(weight, Real, Default, 1.5)                                                                \
    COL(active, Bool, Default, true)                                                               \
    COL(optional, Bool, Default, false) /* a field named like a standard type */                   \
    COL(note, Text, Nullable)
KELMOR_TABLE_WITHOUT_COMPANION(NotesTable, "test_notes", NoteRow, TEST_NOTE_COLUMNS)

// The insert form requires what the schema requires, at compile time.
template <typename Insert>
concept InsertsWithoutPayload = requires {
    Insert{.attempts = 1};
};
// Differs from the concept above in payload alone, so the pair of assertions below pins the
// refusal on that member.
template <typename Insert>
concept InsertsWithPayload = requires {
    Insert{.payload = "x", .attempts = 1};
};
// On its own this would also hold if attempts were missing from Insert or had another type; the
// next assertion rules that out.
static_assert(!InsertsWithoutPayload<QueueCompanion::Insert>);
static_assert(InsertsWithPayload<QueueCompanion::Insert>);
// An AUTOINCREMENT key is the row id: such a companion has no rowid member to set.
static_assert(std::is_same_v<decltype(QueueCompanion::rowid), NoRowid>);
// With a composite text key the row id is a separate value, so this companion does have a member
// for it.
static_assert(std::is_same_v<decltype(BindingsCompanion::rowid), Value<std::int64_t>>);
// Values refuse what would lose information.
static_assert(!std::is_constructible_v<Value<std::int64_t>, double>);
// A plain bool would accept the pointer and turn any string literal into true.
static_assert(!std::is_constructible_v<Value<bool>, const char*>);
// Widening an int to a double is exact, so it stays allowed.
static_assert(std::is_constructible_v<Value<double>, int>);

// Each instance starts with the three tables in place, so a test can insert at once and shares no
// rows with another test.
class TableTestDatabase : public TempDatabase {
public:
    TableTestDatabase() {
        createTables({&QueueTable::schema(), &BindingsTable::schema(), &NotesTable::schema()});
    }
};

// Compares whole statements, so a change in column order, quoting or spacing fails here too.
// SQLite allows AUTOINCREMENT only on a column declared INTEGER PRIMARY KEY, which is why the
// queue's key is declared inside its column, while Key columns are gathered in a constraint at the
// end, even when there is just one.
TEST(Table, SchemaTextOfEveryMode) {
    struct Case {
        const TableSchema& schema;
        const char* sql;
    };
    for (const Case& tc : {
             // Defaults appear as SQL literals: the label it's doubles its apostrophe to 'it''s',
             // and true becomes 1 on an INTEGER column whose CHECK admits only 0 and 1.
             Case{QueueTable::schema(), "CREATE TABLE IF NOT EXISTS \"test_queue\" ("
                                        "\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                                        "\"payload\" TEXT NOT NULL, "
                                        "\"attempts\" INTEGER NOT NULL DEFAULT 0, "
                                        "\"next_attempt_at\" INTEGER NULL);"},
             Case{BindingsTable::schema(), "CREATE TABLE IF NOT EXISTS \"test_bindings\" ("
                                           "\"product_id\" TEXT NOT NULL, "
                                           "\"group_id\" TEXT NOT NULL, "
                                           "\"created_at\" INTEGER NOT NULL DEFAULT "
                                           "(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)), "
                                           "PRIMARY KEY (\"product_id\", \"group_id\"));"},
             Case{NotesTable::schema(),
                  "CREATE TABLE IF NOT EXISTS \"test_notes\" ("
                  "\"id\" TEXT NOT NULL, "
                  "\"label\" TEXT NOT NULL DEFAULT 'it''s', "
                  "\"weight\" REAL NOT NULL DEFAULT 1.5, "
                  "\"active\" INTEGER NOT NULL DEFAULT 1 CHECK (\"active\" IN (0, 1)), "
                  "\"optional\" INTEGER NOT NULL DEFAULT 0 CHECK (\"optional\" IN (0, 1)), "
                  "\"note\" TEXT NULL, "
                  "PRIMARY KEY (\"id\"));"},
         }) {
        SCOPED_TRACE(tc.schema.name());
        EXPECT_EQ(tc.schema.createSql(), tc.sql);
    }
    // The definition of a single column carries no comma or closing bracket; those belong to the
    // statement around it.
    EXPECT_EQ(QueueTable::column(QueueTable::Col::nextAttemptAt).definitionSql(),
              "\"next_attempt_at\" INTEGER NULL");
}

// SQLite remembers the largest key an AUTOINCREMENT table has handed out, even after its row is
// gone. Here the keys 1 and 2 are deleted and the next insert still gets 3.
TEST(Table, AutoIncrementKeysAreAssignedAndNeverReused) {
    TableTestDatabase db;
    const auto [first, second, third] = db.run([](Db& c) {
        const auto a = QueueTable::insert(c, QueueCompanion::insert({.payload = "a"}));
        const auto b = QueueTable::insert(c, QueueCompanion::insert({.payload = "b"}));
        // Emptying the whole table is what makes the difference visible: a plain INTEGER PRIMARY
        // KEY would start at 1 again.
        c.execute("DELETE FROM test_queue");
        const auto d = QueueTable::insert(c, QueueCompanion::insert({.payload = "c"}));
        return std::make_tuple(a, b, d);
    });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(third, 3);
    const auto row = db.run([](Db& c) { return QueueTable::findByKey(c, std::int64_t{3}); });
    // Stops the test here when no row came back, since the lines below dereference the result.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->payload, "c");
    // The insert named only payload, so attempts comes from the column default and nextAttemptAt
    // is null.
    EXPECT_EQ(row->attempts, 0);
    EXPECT_FALSE(row->nextAttemptAt);
}

// The default works in whole seconds, as do both readings of the clock around the inserts, so
// inclusive bounds hold even when everything happens within one second.
TEST(Table, CompositeKeyAndCurrentTimeDefault) {
    TableTestDatabase db;
    const std::int64_t before = DateTime::now().epochSeconds();
    const auto rows = db.run([](Db& c) {
        BindingsTable::insert(c, BindingsCompanion::insert({.productId = "p1", .groupId = "g1"}));
        BindingsTable::insert(c, BindingsCompanion::insert({.productId = "p1", .groupId = "g2"}));
        // Only the full pair has to be unique: p1 with g2 went in above, while p1 with g1 a second
        // time is skipped and reported as false.
        EXPECT_FALSE(BindingsTable::insertOrIgnore(
            c, BindingsCompanion::insert({.productId = "p1", .groupId = "g1"})));
        // A companion with one value set updates that column alone; the key values follow in the
        // order the key columns are declared, product before group.
        BindingsCompanion stamp;
        stamp.createdAt = DateTime::fromEpochSeconds(100);
        EXPECT_EQ(BindingsTable::updateByKey(c, stamp, "p1", "g2"), 1);
        // The order fixes which row is which below: index 0 is g1 with the default time, index 1
        // is g2 with the time set to 100.
        return BindingsTable::select(c, "ORDER BY group_id");
    });
    const std::int64_t after = DateTime::now().epochSeconds();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_GE(rows[0].createdAt.epochSeconds(), before);
    EXPECT_LE(rows[0].createdAt.epochSeconds(), after);
    EXPECT_EQ(rows[1].createdAt.epochSeconds(), 100);
    // The same duplicate through the plain insert raises instead of returning false.
    EXPECT_THROW(db.run([](Db& c) {
        BindingsTable::insert(c, BindingsCompanion::insert({.productId = "p1", .groupId = "g1"}));
    }),
                 SqliteError);
}

TEST(Table, WholeRowsWriteEveryFieldAndLeaveNullFieldsNull) {
    TableTestDatabase db;
    const auto rows = db.run([](Db& c) {
        NotesTable::insert(c, NoteRow{.id = "n1",
                                      .label = "x",
                                      .weight = 2.0,
                                      .active = false,
                                      .optional = true,
                                      .note = "kept"});
        // Replacing removes the old n1 row and writes a new one, so neither the note "kept" nor
        // the true in optional survives. The row leaves optional out, and so does the expected row
        // below, so both start from the same initial value.
        NotesTable::insertOrReplace(
            c,
            NoteRow{.id = "n1", .label = "y", .weight = 3.0, .active = true, .note = std::nullopt});
        // Gives the key alone, so the remaining columns are filled by the defaults in the schema
        // and not by the row type.
        c.execute("INSERT INTO test_notes (id) VALUES ('n2')");
        return NotesTable::select(c, "ORDER BY id");
    });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(
        rows[0],
        (NoteRow{.id = "n1", .label = "y", .weight = 3.0, .active = true, .note = std::nullopt}));
    // The label reads back with a single apostrophe: the doubling exists only in the SQL text.
    EXPECT_EQ(
        rows[1],
        (NoteRow{
            .id = "n2", .label = "it's", .weight = 1.5, .active = true, .note = std::nullopt}));
}

}  // namespace
}  // namespace kelmor::db
