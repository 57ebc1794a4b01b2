/*
 * Pins down how OrdersTable validates, writes, reads, compares and prints orders. Most writes
 * start from minimalOrder, so a test sets just the columns it is about; the values go through one
 * of the write forms inside db.run and come back through findByKey, select or readRow as an
 * OrderRow for the assertions. Refused values surface as InvalidDataError before SQLite is asked,
 * a broken constraint as SqliteError, and a result row that cannot be turned into an order as
 * RowReadError. The tests that need a database create their own, so they share no rows and can run
 * in any order.
 */
#include "local_db/src/tables/orders_table.h"

#include "local_db/src/tables/row_json.h"

#include "tests/support/step_counter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;
using Reason = InvalidDataError::Reason;

// The time is local, so the instant it stands for depends on the machine's time zone. Expectations
// are therefore built with this same helper or taken apart with fieldsOf, not written as epoch
// numbers.
DateTime mayFirstAt(int hour, int minute, int second, int micros = 0) {
    DateTimeFields f;
    f.year = 2024;
    f.month = 5;
    f.day = 1;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    f.microsecond = micros;
    return dateTimeFromFields(f, false);
}

// Fills exactly the seven columns that are NOT NULL without a default; leaving one out makes an
// insert fail with RequiredMissing. Both times are on a whole second, so they survive storage
// unchanged.
OrdersCompanion minimalOrder(const std::string& id) {
    const DateTime t = mayFirstAt(12, 0, 0);
    return OrdersCompanion::insert({.id = id,
                                    .deviceId = "dev-1",
                                    .orderType = "dineIn",
                                    .status = "draft",
                                    .createdAt = t,
                                    .updatedAt = t,
                                    .rawJson = "{}"});
}

// A database file holding the orders table.
class OrdersTableDatabase : public TempDatabase {
public:
    OrdersTableDatabase() { createTables({&OrdersTable::schema()}); }

    // Counts with plain SQL instead of OrdersTable, so the result does not lean on the code under
    // test. COUNT(*) yields one row even for an empty table, which is why the result of step is
    // not looked at.
    int countOrders() {
        return run([](Db& c) {
            auto st = c.query("SELECT COUNT(*) FROM orders");
            st.step();
            return static_cast<int>(st.int64At(0));
        });
    }
};

// The statement is compared as a whole, so column order, defaults and nullability are all fixed
// here. Because of IF NOT EXISTS, a file that already has the table keeps its old columns when
// this text changes.
TEST(OrdersTable, SchemaText) {
    EXPECT_EQ(OrdersTable::createSql(),
              "CREATE TABLE IF NOT EXISTS \"orders\" ("
              "\"id\" TEXT NOT NULL, "
              "\"device_id\" TEXT NOT NULL, "
              "\"order_type\" TEXT NOT NULL, "
              "\"source\" TEXT NOT NULL DEFAULT 'own', "
              "\"status\" TEXT NOT NULL, "
              "\"table_id\" TEXT NULL, "
              "\"customer_phone\" TEXT NULL, "
              "\"cashier_session_id\" TEXT NULL, "
              "\"total\" REAL NOT NULL DEFAULT 0.0, "
              "\"discount\" REAL NOT NULL DEFAULT 0.0, "
              "\"version\" INTEGER NOT NULL DEFAULT 0, "
              "\"cloud_lsn\" INTEGER NULL, "
              "\"reconciled_at\" INTEGER NULL, "
              "\"created_at\" INTEGER NOT NULL, "
              "\"updated_at\" INTEGER NOT NULL, "
              "\"synced_at\" INTEGER NULL, "
              "\"deleted\" INTEGER NOT NULL DEFAULT 0 CHECK (\"deleted\" IN (0, 1)), "
              "\"raw_json\" TEXT NOT NULL, "
              "PRIMARY KEY (\"id\"));");
    // A column has two names: the member name in camel case, used in failures and printed text,
    // and the snake case name used in SQL.
    EXPECT_EQ(OrdersTable::column(OrdersTable::Col::cashierSessionId).name(), "cashier_session_id");
    // The key is given as column positions, and position 0 is id.
    EXPECT_EQ(OrdersTable::schema().primaryKey(), std::vector<int>{0});
}

// The test before a write, for every write form: what is refused names each failing member,
// and nothing reaches SQLite.
TEST(OrdersTable, CheckBeforeWrite) {
    OrdersTableDatabase db;
    using Write = std::function<void(Db&, const OrdersCompanion&)>;
    // The wrappers give every write form one signature, so the cases below can mix them; the
    // forms' own return values are dropped.
    const Write plain = [](Db& c, const OrdersCompanion& v) { OrdersTable::insert(c, v); };
    // On its own, SQLite's OR REPLACE swaps a null in a NOT NULL column for the column's default,
    // so without a check up front a null source would quietly become 'own'.
    const Write replace = [](Db& c, const OrdersCompanion& v) {
        OrdersTable::insertOrReplace(c, v);
    };
    // OR IGNORE skips a row that breaks NOT NULL without reporting an error, so without the check
    // the caller would lose the order unnoticed.
    const Write ignore = [](Db& c, const OrdersCompanion& v) { OrdersTable::insertOrIgnore(c, v); };
    const Write upsert = [](Db& c, const OrdersCompanion& v) { OrdersTable::upsert(c, v); };
    // The key is that of the row stored before the loop, so an update that slipped through would
    // alter a row examined at the end.
    const Write update = [](Db& c, const OrdersCompanion& v) {
        OrdersTable::updateByKey(c, v, "o-1");
    };

    // No row has the id o-9, so an accepted write would add one and the final count would be 2.
    OrdersCompanion missingTwo = minimalOrder("o-9");
    missingTwo.createdAt = Value<DateTime>::absent();
    missingTwo.rawJson = Value<std::string>::absent();

    OrdersCompanion nullSource = minimalOrder("o-9");
    nullSource.source = nullptr;  // NOT NULL even though it has a default

    OrdersCompanion nullDevice = minimalOrder("o-9");
    // An empty optional must give the same present null as nullptr does; neither may be taken for
    // an absent value, which would be reported as RequiredMissing.
    nullDevice.deviceId = std::optional<std::string>();

    // Only total is present. An update must not demand the required columns an insert needs, so
    // the null is the one failure expected.
    OrdersCompanion onlyNullTotal;
    onlyNullTotal.total = nullptr;

    struct Case {
        const char* name;
        Write write;
        OrdersCompanion values;
        std::vector<InvalidDataError::Failure> failures;
    };
    // Failures are compared as a list, so they must come in column order and be complete: an empty
    // insert reports all seven required members, not just the first.
    const std::vector<Case> cases = {
        {"insert without two required",
         plain,
         missingTwo,
         {{"createdAt", Reason::RequiredMissing}, {"rawJson", Reason::RequiredMissing}}},
        {"insert of nothing",
         plain,
         OrdersCompanion{},
         {{"id", Reason::RequiredMissing},
          {"deviceId", Reason::RequiredMissing},
          {"orderType", Reason::RequiredMissing},
          {"status", Reason::RequiredMissing},
          {"createdAt", Reason::RequiredMissing},
          {"updatedAt", Reason::RequiredMissing},
          {"rawJson", Reason::RequiredMissing}}},
        {"plain insert, null default column",
         plain,
         nullSource,
         {{"source", Reason::NullInNotNullColumn}}},
        {"or replace, null default column",
         replace,
         nullSource,
         {{"source", Reason::NullInNotNullColumn}}},
        {"or ignore, null default column",
         ignore,
         nullSource,
         {{"source", Reason::NullInNotNullColumn}}},
        {"or ignore, null required column",
         ignore,
         nullDevice,
         {{"deviceId", Reason::NullInNotNullColumn}}},
        {"upsert without two required",
         upsert,
         missingTwo,
         {{"createdAt", Reason::RequiredMissing}, {"rawJson", Reason::RequiredMissing}}},
        {"update, null column", update, onlyNullTotal, {{"total", Reason::NullInNotNullColumn}}},
    };

    // Stored before the loop so that its steps are outside the counters below.
    db.run([](Db& c) { OrdersTable::insert(c, minimalOrder("o-1")); });
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh counter for each case, started just before the write, measures that write alone.
        test::StepCounter counter;
        try {
            db.run([&](Db& c) { tc.write(c, tc.values); });
            // Without this line a write that throws nothing would pass the case.
            ADD_FAILURE() << "the write was accepted";
        } catch (const InvalidDataError& e) {
            EXPECT_EQ(e.failures(), tc.failures);
            for (const auto& failure : tc.failures) {
                EXPECT_NE(std::string(e.what()).find(failure.field), std::string::npos) << e.what();
            }
            EXPECT_NE(std::string(e.what()).find("OrdersCompanion"), std::string::npos);
        }
        EXPECT_EQ(counter.taken(), 0) << "no statement may run for a refused write";
    }
    EXPECT_EQ(db.countOrders(), 1);
    const auto stored = db.run([](Db& c) { return OrdersTable::findByKey(c, std::string("o-1")); });
    ASSERT_TRUE(stored);
    // The total is still the default, so the refused update with a null total left the row alone.
    EXPECT_EQ(stored->total, 0.0);
}

// An UPDATE with an empty SET list is not valid SQL, so a companion with nothing present has to
// return 0 before a statement is built, even though the condition matches a row.
TEST(OrdersTable, UpdateWithNothingPresentRunsNoStatement) {
    OrdersTableDatabase db;
    db.run([](Db& c) { OrdersTable::insert(c, minimalOrder("o-1")); });
    test::StepCounter counter;
    const int changed = db.run(
        [](Db& c) { return OrdersTable::update(c, OrdersCompanion{}, "\"id\" = ?", "o-1"); });
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(counter.taken(), 0);
}

// Besides the seven required columns, five get their default (own, 0.0, 0.0, 0 and false) and the
// six nullable ones read back as empty.
TEST(OrdersTable, InsertFormLeavesDefaultsToTheSchema) {
    OrdersTableDatabase db;
    const auto row = db.run([](Db& c) {
        OrdersTable::insert(c, minimalOrder("o-1"));
        return OrdersTable::findByKey(c, std::string("o-1"));
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->source, "own");
    EXPECT_EQ(row->total, 0.0);
    EXPECT_EQ(row->discount, 0.0);
    EXPECT_EQ(row->version, 0);
    EXPECT_FALSE(row->deleted);
    EXPECT_FALSE(row->tableId);
    EXPECT_FALSE(row->customerPhone);
    EXPECT_FALSE(row->cashierSessionId);
    EXPECT_FALSE(row->cloudLsn);
    EXPECT_FALSE(row->reconciledAt);
    EXPECT_FALSE(row->syncedAt);
}

TEST(OrdersTable, TimeLosesItsFractionAndReadsBackLocal) {
    OrdersTableDatabase db;
    // With 0.9 s, cutting off and rounding differ: 12:00:00 against 12:00:01. Passing the time as
    // UTC also shows that the zone form does not shift the stored instant.
    const DateTime written = mayFirstAt(12, 0, 0, 900'000).toUtc();
    OrdersCompanion order = minimalOrder("o-1");
    order.createdAt = written;
    order.syncedAt = written;
    const auto [stored, row] = db.run([order](Db& c) {
        OrdersTable::insert(c, order);
        // Reads the raw number as well, so a mistake made both in writing and in reading cannot
        // cancel itself out.
        auto st = c.query("SELECT created_at FROM orders");
        st.step();
        const std::int64_t seconds = st.int64At(0);
        return std::make_pair(seconds, *OrdersTable::findByKey(c, std::string("o-1")));
    });
    EXPECT_EQ(stored, mayFirstAt(12, 0, 0).epochSeconds());
    EXPECT_EQ(row.createdAt, mayFirstAt(12, 0, 0));
    // The column holds seconds since the epoch and no zone, so the UTC form of the written value
    // is gone.
    EXPECT_FALSE(row.createdAt.isUtc());
    const DateTimeFields f = fieldsOf(row.createdAt);
    EXPECT_EQ(f.hour, 12);
    EXPECT_EQ(f.second, 0);
    EXPECT_EQ(f.microsecond, 0);
    // A nullable time goes through the same conversion as a required one.
    ASSERT_TRUE(row.syncedAt);
    EXPECT_EQ(*row.syncedAt, mayFirstAt(12, 0, 0));
}

TEST(OrdersTable, ReplaceFallsBackToDefaultsUpdateKeepsStoredValues) {
    OrdersTableDatabase db;
    const auto [replaced, updated] = db.run([](Db& c) {
        // Three columns get values other than their defaults, so a value that survives the
        // replacement would show.
        OrdersCompanion first = minimalOrder("o-1");
        first.deleted = true;
        first.version = 7;
        first.cloudLsn = 42;
        OrdersTable::insert(c, first);
        // REPLACE deletes the conflicting row and inserts a new one. Version 7, cloudLsn 42 and
        // the deleted flag are absent here, so they end as 0, null and false.
        OrdersTable::insertOrReplace(c, minimalOrder("o-1"));
        const OrderRow afterReplace = *OrdersTable::findByKey(c, std::string("o-1"));

        OrdersCompanion change;
        change.status = "confirmed";
        change.tableId = "T1";
        OrdersTable::updateByKey(c, change, "o-1");
        return std::make_pair(afterReplace, *OrdersTable::findByKey(c, std::string("o-1")));
    });
    EXPECT_FALSE(replaced.deleted);
    EXPECT_EQ(replaced.version, 0);
    EXPECT_FALSE(replaced.cloudLsn);
    EXPECT_EQ(updated.status, "confirmed");
    EXPECT_EQ(updated.tableId, "T1");
    EXPECT_EQ(updated.deviceId, "dev-1");  // absent from the update: kept
    EXPECT_EQ(updated.rawJson, "{}");
}

// The opposite of the replacement above: version and tableId are absent from the second write, and
// the stored 3 and T1 must remain.
TEST(OrdersTable, UpsertChangesOnlyPresentColumnsOfAnExistingRow) {
    OrdersTableDatabase db;
    const auto row = db.run([](Db& c) {
        OrdersCompanion first = minimalOrder("o-1");
        first.version = 3;
        first.tableId = "T1";
        OrdersTable::insert(c, first);
        OrdersCompanion again = minimalOrder("o-1");
        again.status = "confirmed";
        EXPECT_EQ(OrdersTable::upsert(c, again), 1);
        // No row has this key, so the same call inserts, which is why an upsert still needs all
        // the required columns.
        OrdersTable::upsert(c, minimalOrder("o-2"));
        // The order is needed because the assertions address the rows by position.
        return OrdersTable::select(c, "ORDER BY id");
    });
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0].status, "confirmed");
    EXPECT_EQ(row[0].version, 3);
    EXPECT_EQ(row[0].tableId, "T1");
    EXPECT_EQ(row[1].id, "o-2");
}

TEST(OrdersTable, DuplicateKeyOnPlainInsertAndIgnoredOnOrIgnore) {
    OrdersTableDatabase db;
    db.run([](Db& c) { OrdersTable::insert(c, minimalOrder("o-1")); });
    try {
        db.run([](Db& c) { OrdersTable::insert(c, minimalOrder("o-1")); });
        ADD_FAILURE() << "a duplicate key was accepted";
    } catch (const SqliteError& e) {
        // This is the primary result code. SQLite's extended code for a primary key conflict is
        // 1555, so the error has to carry the primary one to match.
        EXPECT_EQ(e.code(), 19);  // SQLITE_CONSTRAINT
        EXPECT_NE(std::string(e.what()).find("orders.id"), std::string::npos) << e.what();
    }
    // A false result is the only sign that the row was skipped, since no error is raised.
    const bool inserted =
        db.run([](Db& c) { return OrdersTable::insertOrIgnore(c, minimalOrder("o-1")); });
    EXPECT_FALSE(inserted);
    EXPECT_EQ(db.countOrders(), 1);
}

TEST(OrdersTable, ReadingByPrefixAndRefusingBrokenRows) {
    OrdersTableDatabase db;
    db.run([](Db& c) {
        OrdersCompanion order = minimalOrder("o-1");
        order.status = "paymentWaiting";
        OrdersTable::insert(c, order);
    });
    const auto prefixed = db.run([](Db& c) {
        // The decoy column comes first and bears the plain name. A reader that ignored the prefix
        // would return 'wrong' for the status.
        std::string sql = "SELECT 'wrong' AS status";
        for (const auto& column : OrdersTable::schema().columns()) {
            sql += ", " + column.name() + " AS \"o." + column.name() + "\"";
        }
        auto st = c.query(sql + " FROM orders");
        st.step();
        // The caller passes the prefix without its dot, while the columns are named like o.status.
        return OrdersTable::readRow(st, "o");
    });
    EXPECT_EQ(prefixed.status, "paymentWaiting");
    EXPECT_EQ(prefixed.id, "o-1");

    struct Case {
        const char* sql;
        const char* mentions;
    };
    // The first query lacks order_type and later required columns; the second has every required
    // column but a null device_id. Both must be refused with the column named, not filled with an
    // empty value.
    for (const Case& tc : {Case{"SELECT id, device_id FROM orders", "order_type"},
                           Case{"SELECT id, NULL AS device_id, order_type, source, status, total, "
                                "discount, version, created_at, updated_at, deleted, raw_json "
                                "FROM orders",
                                "device_id"}}) {
        SCOPED_TRACE(tc.sql);
        try {
            db.run([&](Db& c) {
                auto st = c.query(tc.sql);
                st.step();
                return OrdersTable::readRow(st);
            });
            ADD_FAILURE() << "a broken row was read";
        } catch (const RowReadError& e) {
            EXPECT_NE(std::string(e.what()).find(tc.mentions), std::string::npos) << e.what();
        }
    }
}

TEST(OrdersTable, BooleanColumnHoldsOnlyZeroOrOne) {
    OrdersTableDatabase db;
    db.run([](Db& c) { OrdersTable::insert(c, minimalOrder("o-1")); });
    // The CHECK constraint on deleted refuses the 2.
    EXPECT_THROW(db.run([](Db& c) { c.execute("UPDATE orders SET deleted = 2"); }), SqliteError);
    // A value that got there anyway (an older file without the check) reads as true.
    const bool deleted = db.run([](Db& c) {
        // Selecting constants goes past the table and so past its CHECK. The nullable columns are
        // left out altogether, which readRow accepts.
        auto st = c.query("SELECT 'o-1' AS id, 'd' AS device_id, 'dineIn' AS order_type, "
                          "'own' AS source, 'draft' AS status, 0.0 AS total, 0.0 AS discount, "
                          "0 AS version, 0 AS created_at, 0 AS updated_at, 2 AS deleted, "
                          "'{}' AS raw_json");
        st.step();
        return OrdersTable::readRow(st).deleted;
    });
    EXPECT_TRUE(deleted);
}

TEST(OrdersTable, RowsReadTwiceAreEqualAndHashAlike) {
    OrdersTableDatabase db;
    const auto [a, b] = db.run([](Db& c) {
        OrdersCompanion order = minimalOrder("o-1");
        order.total = 12.0;
        order.tableId = "T1";
        OrdersTable::insert(c, order);
        return std::make_pair(*OrdersTable::findByKey(c, std::string("o-1")),
                              *OrdersTable::findByKey(c, std::string("o-1")));
    });
    EXPECT_EQ(a, b);
    EXPECT_EQ(OrdersTable::hash(a), OrdersTable::hash(b));
    // Equality goes by the instant, not by the zone form, and so must the hash, or equal rows
    // would land in different buckets of a hash container.
    OrderRow utcCopy = a;
    utcCopy.createdAt = utcCopy.createdAt.toUtc();  // the same instant
    EXPECT_EQ(a, utcCopy);
    EXPECT_EQ(OrdersTable::hash(a), OrdersTable::hash(utcCopy));
    OrderRow other = a;
    other.total = 12.5;
    EXPECT_NE(a, other);

    const std::string text = OrdersTable::toString(a);
    // Searching backwards from position 0 can match only at the start, so this checks how the text
    // begins.
    EXPECT_EQ(text.rfind("OrderRow(id: o-1, deviceId: dev-1, orderType: dineIn, source: own, ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("tableId: T1, customerPhone: null"), std::string::npos) << text;
    // A whole amount keeps its decimal, 12.0 and not 12, so it still reads as a real number.
    EXPECT_NE(text.find("total: 12.0, discount: 0.0, version: 0"), std::string::npos) << text;
    EXPECT_NE(text.find("createdAt: 2024-05-01 12:00:00.000"), std::string::npos) << text;
    EXPECT_NE(text.find("deleted: false, rawJson: {})"), std::string::npos) << text;
}

// The row is built in memory, as storing it would cut the fraction. 1714564800900123 microseconds
// become 1714564800900 milliseconds, the last 123 being dropped, and 1714564801 seconds become
// 1714564801000. Empty members appear as null instead of being left out, and rawJson stays a text
// with its quotes escaped, not a nested object.
TEST(OrdersTable, RowJsonKeepsMillisecondsAndEveryKey) {
    OrderRow row{.id = "o-1",
                 .deviceId = "dev-1",
                 .orderType = "takeaway",
                 .source = "own",
                 .status = "ready",
                 .total = 12.5,
                 .version = 2,
                 .createdAt = DateTime::fromMicros(1'714'564'800'900'123),
                 .updatedAt = DateTime::fromEpochSeconds(1'714'564'801),
                 .deleted = true,
                 .rawJson = "{\"id\":\"o-1\"}"};
    EXPECT_EQ(
        rowToJson<OrdersTable>(row).dump(),
        "{\"id\":\"o-1\",\"deviceId\":\"dev-1\",\"orderType\":\"takeaway\",\"source\":\"own\","
        "\"status\":\"ready\",\"tableId\":null,\"customerPhone\":null,"
        "\"cashierSessionId\":null,\"total\":12.5,\"discount\":0.0,\"version\":2,"
        "\"cloudLsn\":null,\"reconciledAt\":null,\"createdAt\":1714564800900,"
        "\"updatedAt\":1714564801000,\"syncedAt\":null,\"deleted\":true,"
        "\"rawJson\":\"{\\\"id\\\":\\\"o-1\\\"}\"}");
}

// A present null and an absent value must stay apart in comparison and in print, since the first
// writes NULL and the second leaves the column alone.
TEST(OrdersCompanion, EqualityAndTextForm) {
    OrdersCompanion a;
    a.status = "draft";
    a.tableId = nullptr;
    OrdersCompanion b = a;
    EXPECT_EQ(a, b);
    b.tableId = Value<std::string>::absent();
    EXPECT_NE(a, b);
    const std::string text = OrdersTable::toString(a);
    EXPECT_EQ(text.rfind("OrdersCompanion(id: <absent>, ", 0), 0u) << text;
    EXPECT_NE(text.find("status: draft, tableId: null"), std::string::npos) << text;
    // The companion also has a rowid, which is not among the table's declared columns and is
    // printed last.
    EXPECT_NE(text.find(", rowid: <absent>)"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelmor::db
