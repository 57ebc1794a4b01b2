// The conventions every data-access class builds on: soft deletion, sync flags, bound id lists,
// day windows, watch queries and the error texts.
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/day_window.h"
#include "local_db/src/dao/lock_conflict.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/dao/watch_query.h"
#include "local_db/src/tables/orders_table.h"
#include "tests/support/event_loop.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"
#include "tests/support/time_zone.h"

#include <QObject>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::localAt;
using test::spinUntil;
using test::TempDatabase;

// Stamp shared by all inserted orders: an updatedAt that differs from it shows that a row was
// written after its insert.
const DateTime kConventionNoon = localAt(2024, 5, 1, 12);

// Goes straight to the table with no DAO in between. The JSON can stay "{}" because these tests
// read columns only, and the sync columns are left unset.
void insertOrder(Db& c, const std::string& id) {
    OrdersTable::insert(c, OrdersCompanion::insert({.id = id,
                                                    .deviceId = "dev-1",
                                                    .orderType = "dineIn",
                                                    .status = "draft",
                                                    .createdAt = kConventionNoon,
                                                    .updatedAt = kConventionNoon,
                                                    .rawJson = "{}"}));
}

// Creates the orders table alone, without the application's schema hooks, so the helpers are
// tested on one table and nothing else.
class OrdersOnly : public TempDatabase {
public:
    OrdersOnly() { createTables({&OrdersTable::schema()}); }

    void seed(const std::vector<std::string>& ids) {
        run([ids](Db& c) {
            for (const auto& id : ids)
                insertOrder(c, id);
        });
    }
    // The id must exist: the result of findByKey is dereferenced without a check. Rows marked
    // deleted are found as well, which liveIds leaves out.
    OrderRow row(const std::string& id) {
        return run([id](Db& c) { return *OrdersTable::findByKey(c, id); });
    }
    std::vector<std::string> liveIds() {
        return run([](Db& c) {
            std::vector<std::string> ids;
            for (const OrderRow& r : OrdersTable::select(c, "WHERE deleted = 0 ORDER BY id"))
                ids.push_back(r.id);
            return ids;
        });
    }
};

// ---- soft deletion and id lists ------------------------------------------------------------

TEST(SoftDeleteMissing, MarksOnlyLiveRowsMissingFromTheList) {
    struct Case {
        const char* name;
        std::vector<std::string> keep;
        // Rows newly marked by the call. "c" is deleted beforehand and never counts.
        int changed;
        std::vector<std::string> live;
    };
    // Live rows at the start are "a", "b" and "it's". Keeping "a" marks the other two, hence 2. An
    // unknown id such as "x" is ignored. In the last case the id with quotes around b is not the
    // id b, so "a" and "b" are both marked.
    const Case cases[] = {
        {"empty list writes nothing", {}, 0, {"a", "b", "it's"}},
        {"one kept", {"a"}, 2, {"a"}},
        {"every id kept", {"a", "b", "it's", "x"}, 0, {"a", "b", "it's"}},
        // Ids are values, never SQL: quotes and SQL text in an id change nothing.
        {"ids that look like SQL", {"it's", "a') OR ('1'='1", "\"b\""}, 2, {"it's"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, so marks left by one do not reach the next.
        OrdersOnly db;
        db.seed({"a", "b", "c", "it's"});
        db.run([](Db& x) { x.execute("UPDATE orders SET deleted = 1 WHERE id = 'c'"); });
        const DateTime at = localAt(2024, 6, 1, 8);
        const int changed = db.run([&](Db& x) {
            // Columns set here are written together with the deleted mark, and only to the rows
            // that this call marks.
            OrdersCompanion also;
            also.updatedAt = at;
            return softDeleteMissing<OrdersTable>(x, c.keep, also);
        });
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(db.liveIds(), c.live);
        // A row deleted before keeps its own stamp.
        EXPECT_EQ(db.row("c").updatedAt, kConventionNoon);
        // Ties the stamp to the mark: a row deleted by the call carries the new time, and a kept
        // row still has the one from its insert.
        for (const char* id : {"a", "b"}) {
            const OrderRow row = db.row(id);
            EXPECT_EQ(row.updatedAt, row.deleted ? at : kConventionNoon) << id;
        }
    }
}

// One bound parameter whatever the length: a list above SQLite's limit of bound parameters
// still runs as one statement.
TEST(SoftDeleteMissing, ListLongerThanTheParameterLimit) {
    OrdersOnly db;
    db.seed({"a", "b"});
    std::vector<std::string> keep;
    // 40000 is above 32766, SQLite's usual default for bound parameters, so one parameter per id
    // would fail.
    for (int i = 0; i < 40000; ++i)
        keep.push_back("k" + std::to_string(i));
    // The one id that matches a row comes last, so a list cut short would delete "b" too and
    // return 2.
    keep.push_back("b");
    EXPECT_EQ(db.run([keep](Db& c) { return softDeleteMissing<OrdersTable>(c, keep); }), 1);
    EXPECT_EQ(db.liveIds(), std::vector<std::string>{"b"});
}

TEST(IdListJson, ReadsBackThroughJsonEach) {
    TempDatabase db;
    // Covers what JSON has to escape (a quote, a backslash), an apostrophe that would end an SQL
    // string, non-ASCII text and the empty id.
    const std::vector<std::string> ids = {"a", "it's", "\"q\"", "back\\slash", "Дилноза", ""};
    const std::vector<std::string> back = db.run([ids](Db& c) {
        // json_each walks an array in order, so the result can be compared as a whole list,
        // without sorting.
        Statement st = c.query("SELECT value FROM json_each(?)", idListJson(ids));
        std::vector<std::string> out;
        while (st.step())
            out.push_back(st.textAt(0));
        return out;
    });
    EXPECT_EQ(back, ids);
    // Still a valid JSON array, so json_each yields no rows and raises no error.
    EXPECT_EQ(idListJson({}), "[]");
}

// ---- sync flags ----------------------------------------------------------------------------

TEST(SyncFlags, MarkSyncedAndUnpushedRows) {
    OrdersOnly db;
    db.seed({"plain", "synced", "acknowledged", "deleted"});
    db.run([](Db& c) {
        // The fraction is cut off, not rounded: 13:00:00.999999 is stored as 13:00:00.
        markSynced<OrdersTable>(c, "synced", localAt(2024, 5, 1, 13, 0, 0, 999999));
        // An id without a row is no error: the call changes nothing and does not throw.
        markSynced<OrdersTable>(c, "unknown", kConventionNoon);
        markCloudLsn<OrdersTable>(c, "acknowledged", 12);
        c.execute("UPDATE orders SET deleted = 1 WHERE id = 'deleted'");
    });
    EXPECT_EQ(db.row("synced").syncedAt, localAt(2024, 5, 1, 13));  // whole seconds
    EXPECT_EQ(db.row("acknowledged").cloudLsn, 12);
    const std::vector<OrderRow> unpushed = db.run([](Db& c) {
        // The condition is SQL text and has to be joined into the statement, while the batch size
        // is bound as a value.
        return OrdersTable::select(
            c, "WHERE " + std::string(kUnpushedCondition) + " ORDER BY created_at LIMIT ?",
            kUnpushedBatch);
    });
    // Each of the other three rows is ruled out by one step above: a sync time, a cloud LSN or the
    // deleted mark.
    ASSERT_EQ(unpushed.size(), 1u);
    EXPECT_EQ(unpushed[0].id, "plain");
}

// ---- day windows ---------------------------------------------------------------------------

TEST(DayWindow, FromLocalMidnightToTheNextCalendarMidnight) {
    struct Case {
        const char* name;
        const char* zone;
        // Functions, not values: localAt depends on the zone in force, so the times may be worked
        // out only after the loop has switched to the case's zone.
        DateTime (*t)();
        DateTime (*start)();
        DateTime (*end)();
        std::int64_t hours;
    };
    // In a POSIX zone string the sign is reversed: "UZT-5" is five hours ahead of UTC. The other
    // zone changes its clocks on the second Sunday of March and the first Sunday of November,
    // which in 2024 are the 10th and the 3rd.
    const Case cases[] = {
        {"afternoon", "UZT-5", [] { return localAt(2024, 5, 1, 15, 30, 12, 5); },
         [] { return localAt(2024, 5, 1, 0); }, [] { return localAt(2024, 5, 2, 0); }, 24},
        {"midnight itself", "UZT-5", [] { return localAt(2024, 5, 1, 0); },
         [] { return localAt(2024, 5, 1, 0); }, [] { return localAt(2024, 5, 2, 0); }, 24},
        {"last day of a month", "UZT-5", [] { return localAt(2024, 1, 31, 23, 59, 59); },
         [] { return localAt(2024, 1, 31, 0); }, [] { return localAt(2024, 2, 1, 0); }, 24},
        {"leap day", "UZT-5", [] { return localAt(2024, 2, 28, 9); },
         [] { return localAt(2024, 2, 28, 0); }, [] { return localAt(2024, 2, 29, 0); }, 24},
        {"new year's eve", "UZT-5", [] { return localAt(2024, 12, 31, 9); },
         [] { return localAt(2024, 12, 31, 0); }, [] { return localAt(2025, 1, 1, 0); }, 24},
        // The date a UTC time carries, read as a local date (23:30 UTC is 04:30 on the 2nd in
        // Tashkent).
        {"UTC time", "UZT-5", [] { return DateTime::tryParseIso("2024-05-01T23:30:00Z").value(); },
         [] { return localAt(2024, 5, 1, 0); }, [] { return localAt(2024, 5, 2, 0); }, 24},
        {"clocks go forward", "EST5EDT,M3.2.0,M11.1.0", [] { return localAt(2024, 3, 10, 12); },
         [] { return localAt(2024, 3, 10, 0); }, [] { return localAt(2024, 3, 11, 0); }, 23},
        {"clocks go back", "EST5EDT,M3.2.0,M11.1.0", [] { return localAt(2024, 11, 3, 23, 30); },
         [] { return localAt(2024, 11, 3, 0); }, [] { return localAt(2024, 11, 4, 0); }, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the calls to t, start and end below, and lasts until the end of this
        // round.
        test::ScopedTimeZone zone(c.zone);
        const DayWindow w = dayWindowOf(c.t());
        EXPECT_EQ(w.start, c.start());
        EXPECT_EQ(w.end, c.end());
        // Measures elapsed time: the spring day is 23 * 3600 = 82800 seconds and the autumn day
        // 90000. Adding a flat 86400 to the start would miss the next midnight on both.
        EXPECT_EQ(w.end.epochSeconds() - w.start.epochSeconds(), c.hours * 3600);
        // The start is a local time even when the input was in UTC.
        EXPECT_FALSE(w.start.utc);
    }
}

// ---- error texts ---------------------------------------------------------------------------

TEST(VersionConflict, TextForm) {
    const VersionConflict e("table", "T7", 2, 5);
    EXPECT_STREQ(e.what(), "VersionConflict(table:T7, expected=2, actual=5)");
    EXPECT_EQ(e.entity(), "table");
    EXPECT_EQ(e.id(), "T7");
    EXPECT_EQ(e.expected(), 2);
    EXPECT_EQ(e.actual(), 5);
    // The second version does not fit in 32 bits, so the values must stay 64-bit all the way into
    // the text, and a negative one keeps its sign.
    EXPECT_STREQ(VersionConflict("order", "5f1c", -1, 12345678901).what(),
                 "VersionConflict(order:5f1c, expected=-1, actual=12345678901)");
}

TEST(LockConflict, TextFormInLocalTimeWithMilliseconds) {
    // Set before the cases are built, so localAt and the error text use the same zone. 09:03:27
    // UTC then prints as 14:03:27.
    test::ScopedTimeZone zone("UZT-5");
    struct Case {
        DateTime expires;
        const char* text;
    };
    // Three digits are always printed: a whole second ends in .000, and 123456 microseconds are
    // cut to .123.
    const Case cases[] = {
        {localAt(2024, 5, 1, 14, 3, 27), "LockConflict(order=A1, heldBy=D2, expires=2024-05-01 "
                                         "14:03:27.000)"},
        {localAt(2024, 5, 1, 14, 3, 27, 123456), "LockConflict(order=A1, heldBy=D2, "
                                                 "expires=2024-05-01 14:03:27.123)"},
        {DateTime::tryParseIso("2024-05-01T09:03:27Z").value(),
         "LockConflict(order=A1, heldBy=D2, expires=2024-05-01 14:03:27.000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LockConflict e("A1", "D2", "emp-1", c.expires);
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_EQ(e.order(), "A1");
        EXPECT_EQ(e.heldBy(), "D2");
        // Available to the caller, though the text leaves it out.
        EXPECT_EQ(e.employee(), "emp-1");
        EXPECT_EQ(e.expires(), c.expires);
    }
}

// ---- watch queries -------------------------------------------------------------------------

int countOrders(Db& c) {
    // COUNT without GROUP BY gives one row even for an empty table, so the result of step needs no
    // check.
    Statement st = c.query("SELECT COUNT(*) FROM orders");
    st.step();
    return static_cast<int>(st.int64At(0));
}

TEST(WatchQuery, CurrentResultThenEveryCommittedWrite) {
    OrdersOnly db;
    db.run([](Db& c) { c.executeScript("CREATE TABLE other (id TEXT);"); });
    QObject context;
    std::vector<int> seen;
    watchQuery(db.db(), {"orders"}, &context, &countOrders, [&](int n) { seen.push_back(n); });
    // The first result comes without a write; delivery needs the event loop, hence the spinning.
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen, std::vector<int>{0});

    db.seed({"a"});
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), 1);

    // Neither another table nor a rolled-back transaction is news.
    db.run([](Db& c) { c.execute("INSERT INTO other (id) VALUES ('x')"); });
    // The exception leaves the transaction after "b" was inserted. The rollback removes the row,
    // which is why the same id can be inserted again further down.
    EXPECT_THROW(db.transaction([](Db& c) {
        insertOrder(c, "b");
        throw std::runtime_error("undo");
    }),
                 std::runtime_error);
    // There is no condition to wait for when nothing should happen, so the loop turns for a set
    // time to let a stray delivery show itself.
    test::spinFor(50);
    EXPECT_EQ(seen.size(), 2u);

    // Two inserts, one commit, one delivery: the count goes from 1 straight to 3.
    db.transaction([](Db& c) {
        insertOrder(c, "b");
        insertOrder(c, "c");
    });
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen.back(), 3);
}

// Writes that arrive while a read is on its way fold into one more read; the last result
// always holds every write.
TEST(WatchQuery, BurstOfWritesEndsWithTheLatestResult) {
    OrdersOnly db;
    QObject context;
    std::vector<int> seen;
    watchQuery(db.db(), {"orders"}, &context, &countOrders, [&](int n) { seen.push_back(n); });
    // The writes are started without waiting for each other, so they pile up before the event loop
    // turns again.
    std::vector<QCoro::Task<void>> writes;
    for (int i = 0; i < 20; ++i)
        writes.push_back(db->run([i](Db& c) { insertOrder(c, "o" + std::to_string(i)); }));
    // How many results arrive depends on timing, so the wait is for the final count of 20 and not
    // for a number of deliveries.
    ASSERT_TRUE(spinUntil([&] { return !seen.empty() && seen.back() == 20; }));
    test::spinFor(50);
    EXPECT_EQ(seen.back(), 20);
    // The 20 writes were queued before the first result came back: one read for all of them,
    // and one more for those announced while it ran.
    EXPECT_LE(seen.size(), 3u);
    // Orders are only added here, so a count lower than the one before it would mean an older read
    // was delivered after a newer one.
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_LE(seen[i - 1], seen[i]);  // in order
}

TEST(WatchQuery, EndsWithItsContextOrTheDatabase) {
    OrdersOnly db;
    // Held by pointer so that it can be destroyed while the watch is active.
    auto context = std::make_unique<QObject>();
    int calls = 0;
    watchQuery(db.db(), {"orders"}, context.get(), &countOrders, [&](int) { ++calls; });
    ASSERT_TRUE(spinUntil([&] { return calls == 1; }));
    db.seed({"a"});
    ASSERT_TRUE(spinUntil([&] { return calls == 2; }));

    // Gone while a read is on its way: that read is not delivered either. This handler runs
    // right after the watch's own, which has just sent the read to the worker.
    const auto dropContext =
        QObject::connect(&db.db(), &AppDatabase::tablesChanged, [&] { context.reset(); });
    // Qt calls slots in the order they were connected, and that puts the drop after the watch's
    // own handler.
    db.seed({"b"});
    QObject::disconnect(dropContext);
    // Proves that the drop ran during the write; otherwise an unchanged call count would say
    // nothing about the read under way.
    ASSERT_EQ(context, nullptr);
    test::spinFor(50);
    EXPECT_EQ(calls, 2);

    QObject other;
    int otherCalls = 0;
    watchQuery(db.db(), {"orders"}, &other, &countOrders, [&](int) { ++otherCalls; });
    ASSERT_TRUE(spinUntil([&] { return otherCalls == 1; }));
    // Closing has to finish before the wait, which then shows that a watch with a living context
    // also goes quiet once its database is closed.
    test::runTask(db->close());
    test::spinFor(50);
    EXPECT_EQ(otherCalls, 1);
}

// A failing read is logged and the stream goes on: the next write reads again.
TEST(WatchQuery, FailedReadDoesNotEndTheStream) {
    // Starts without a products table, so the query fails as soon as it is prepared.
    TempDatabase db;
    db.run([](Db& c) { c.executeScript("CREATE TABLE other (id TEXT);"); });
    QObject context;
    std::vector<int> seen;
    auto countProducts = [](Db& c) {
        Statement st = c.query("SELECT COUNT(*) FROM products");
        st.step();
        return static_cast<int>(st.int64At(0));
    };
    // Watching "other" as well gives the test a table it can write to while products does not
    // exist, which sets off a second failing read.
    watchQuery(db.db(), {"products", "other"}, &context, countProducts,
               [&](int n) { seen.push_back(n); });
    db.run([](Db& c) { c.execute("INSERT INTO other (id) VALUES ('x')"); });
    test::spinFor(50);
    // A failed read delivers nothing at all, not a zero or an old value.
    EXPECT_TRUE(seen.empty());

    // Creating the table makes the same query valid, and the insert into a watched table triggers
    // the read that finds one row.
    db.run([](Db& c) {
        c.executeScript("CREATE TABLE products (id TEXT);");
        c.execute("INSERT INTO products (id) VALUES ('p1')");
    });
    ASSERT_TRUE(spinUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), 1);
}

}  // namespace
}  // namespace kelmor::db
