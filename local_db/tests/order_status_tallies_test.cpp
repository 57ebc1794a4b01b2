// The order list's total of whole statuses comes from tallies the connection keeps: after any
// kind of write to the orders table it must still be the count of the live orders, and an
// opening must not trust what another program may have written since.
#include "core/enums/enum_traits.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/order_status_tallies.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"
#include "tests/support/event_loop.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::db {
namespace {

using test::localAt;

// Holds no connection: a call is handed the Db to work on, so one constant serves every database
// opened here, the reopened files included.
const OrdersDao tallyOrdersDao;

// Sets both times to 12:00 plus the given minutes on one fixed day. The same arguments give an
// equal record, which the step that writes an order again unchanged relies on.
Order order(const std::string& id, OrderStatus status, int minute = 0) {
    const DateTime at = localAt(2024, 5, 1, 12, minute);
    return Order{.id = id,
                 .deviceId = "dev-1",
                 .status = status,
                 .createdAt = at,
                 .updatedAt = at,
                 .total = 10.0};
}

// The list's total of every whole-status source beside the count of the rows themselves.
void expectTotalsMatchTheRows(test::TempDatabase& db) {
    db.run([](Db& c) {
        // The totals below would also match if listPage counted the rows itself, so the tallies
        // must first be known to exist. A failed ASSERT leaves just this lambda; the caller goes
        // on to its next step.
        ASSERT_TRUE(talliedLiveOrders(c, {"completed"}).has_value()) << "no tallies kept";
        // The condition is pasted into the SQL as text. COUNT without GROUP BY gives exactly one
        // row, even on an empty table, so the step needs no check.
        auto rows = [&c](const std::string& where) {
            Statement st = c.query("SELECT COUNT(*) FROM orders WHERE deleted = 0 AND " + where);
            st.step();
            return st.int64At(0);
        };
        EXPECT_EQ(tallyOrdersDao.listPage(c, {}, 0, 0).total,
                  rows("status NOT IN ('completed', 'cancelled')"))
            << "open";
        // The statuses are also asked one by one: a count put under ready instead of draft would
        // leave the total of the open orders right.
        for (OrderStatus status :
             {OrderStatus::draft, OrderStatus::confirmed, OrderStatus::preparing,
              OrderStatus::ready, OrderStatus::paymentWaiting, OrderStatus::completed,
              OrderStatus::cancelled}) {
            const OrderListQuery query{.source = OrderListQuery::Source::withStatus,
                                       .status = status};
            EXPECT_EQ(tallyOrdersDao.listPage(c, query, 0, 0).total,
                      rows("status = '" + std::string(enumName(status)) + "'"))
                << enumName(status);
        }
    });
}

TEST(OrderStatusTallies, TotalsFollowEveryKindOfWrite) {
    test::TempDatabase db(appSchemaHooks());
    // The steps share one database and run in order, so a write finds the rows that the earlier
    // ones left. After the last step a and c are live and cancelled, f waits for payment, d is
    // hidden by its flag and b's row is gone.
    struct Step {
        const char* name;
        std::function<void(Db&)> write;
    };
    const std::vector<Step> steps = {
        {"new orders",
         [](Db& c) {
             // Leaves two live orders confirmed, one completed and one draft, so the open total is
             // 3.
             tallyOrdersDao.insertNew(c, order("a", OrderStatus::confirmed, 1));
             tallyOrdersDao.insertNew(c, order("b", OrderStatus::confirmed, 2));
             tallyOrdersDao.insertNew(c, order("c", OrderStatus::completed, 3));
             tallyOrdersDao.upsert(c, order("d", OrderStatus::draft, 4));
         }},
        {"an order written again whole, with a new status (REPLACE)",
         [](Db& c) { tallyOrdersDao.upsert(c, order("a", OrderStatus::ready, 1)); }},
        {"an order written again whole, unchanged",
         [](Db& c) { tallyOrdersDao.upsert(c, order("a", OrderStatus::ready, 1)); }},
        {"an order written again whole where recursive triggers are on",
         [](Db& c) {
             // SQLite fires delete triggers for the row that a REPLACE removes only while
             // recursive_triggers is on. The old row must come off the tallies exactly once in
             // both modes; the two steps before this one replace rows without switching the
             // setting on.
             c.execute("PRAGMA recursive_triggers = ON;");
             tallyOrdersDao.upsert(c, order("d", OrderStatus::confirmed, 4));
             c.execute("PRAGMA recursive_triggers = OFF;");
         }},
        {"a versioned update",
         [](Db& c) {
             // The update is refused unless it names the stored version, so that is read first; b
             // exists, which makes the dereference valid.
             const std::int64_t version = *tallyOrdersDao.currentVersion(c, "b");
             tallyOrdersDao.updateWithVersion(c, version, order("b", OrderStatus::completed, 2));
         }},
        {"deleted by its flag",
         [](Db& c) { c.execute("UPDATE orders SET deleted = 1 WHERE id = 'c'"); }},
        {"a deleted order's status changes",
         [](Db& c) { c.execute("UPDATE orders SET status = 'cancelled' WHERE id = 'c'"); }},
        {"brought back", [](Db& c) { c.execute("UPDATE orders SET deleted = 0 WHERE id = 'c'"); }},
        {"status and flag at once",
         [](Db& c) {
             // One statement changes both: confirmed must lose one, and preparing must not gain
             // one, because the row is no longer live.
             c.execute("UPDATE orders SET status = 'preparing', deleted = 1 WHERE id = 'd'");
         }},
        {"an insert ignored for its key",
         [](Db& c) {
             // The id is taken, so no row is added. A count made before the key conflict is
             // settled would leave cancelled one too high.
             c.execute("INSERT OR IGNORE INTO orders (id, device_id, order_type, status, "
                       "created_at, updated_at, raw_json) SELECT id, device_id, order_type, "
                       "'cancelled', created_at, updated_at, raw_json FROM orders WHERE id = 'a'");
         }},
        {"an upsert that updates",
         [](Db& c) {
             // The row a moves from ready to cancelled, so one count goes down, another goes up,
             // and no order is added. The WHERE also keeps SQLite from reading ON CONFLICT as the
             // ON of a join.
             c.execute("INSERT INTO orders (id, device_id, order_type, status, created_at, "
                       "updated_at, raw_json) SELECT id, device_id, order_type, 'cancelled', "
                       "created_at, updated_at, raw_json FROM orders WHERE id = 'a' "
                       "ON CONFLICT (id) DO UPDATE SET status = excluded.status");
         }},
        {"a row removed", [](Db& c) { c.execute("DELETE FROM orders WHERE id = 'b'"); }},
        {"a transaction undone",
         [](Db& c) {
             // The rollback has to take back the tallies together with the rows: no count may
             // remain for e, and c must count as cancelled again.
             EXPECT_THROW(c.transaction([](Db& t) {
                 tallyOrdersDao.insertNew(t, order("e", OrderStatus::paymentWaiting, 5));
                 t.execute("UPDATE orders SET status = 'draft' WHERE id = 'c'");
                 throw std::runtime_error("undone");
             }),
                          std::runtime_error);
         }},
        {"a savepoint undone inside a committed transaction",
         [](Db& c) {
             c.transaction([](Db& t) {
                 tallyOrdersDao.insertNew(t, order("f", OrderStatus::paymentWaiting, 6));
                 // The inner transaction undoes just its own deletion. Its exception ends inside
                 // EXPECT_THROW, so the outer one commits with f still counted under
                 // paymentWaiting.
                 EXPECT_THROW(t.transaction([](Db& inner) {
                     inner.execute("DELETE FROM orders WHERE id = 'f'");
                     throw std::runtime_error("undone");
                 }),
                              std::runtime_error);
             });
         }},
    };
    // Compared after every step and not once at the end, because a later error could cancel an
    // earlier one out.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        db.run(step.write);
        expectTotalsMatchTheRows(db);
    }
    // A wipe must leave the tallies in place as well as at zero, since the comparison after it
    // begins by asking that they are kept.
    test::runTask(db->wipeAllData());
    expectTotalsMatchTheRows(db);
    // The comparison above would also agree after a wipe that removed nothing, so zero is asked
    // for by itself.
    EXPECT_EQ(db.run([](Db& c) { return tallyOrdersDao.listPage(c, {}, 0, 10).total; }), 0);
}

// Writes made while this build had the file closed, by a connection that keeps no tallies,
// are counted at the next opening.
TEST(OrderStatusTallies, OpeningCountsWhatOthersWrote) {
    {
        test::TempDatabase first(appSchemaHooks());
        first.run([](Db& c) { tallyOrdersDao.insertNew(c, order("a", OrderStatus::completed)); });
        // Closed before the other connection writes, so that the writes fall between two openings
        // with the hooks.
        test::runTask(first->close());
        {
            auto other = Db::open(first.path());
            other->execute("INSERT OR REPLACE INTO orders (id, device_id, order_type, status, "
                           "created_at, updated_at, raw_json) SELECT 'b', device_id, order_type, "
                           "status, created_at, updated_at, raw_json FROM orders WHERE id = 'a'");
            // Replaces a with itself, so two completed orders remain. Counting the new row without
            // taking off the old one would give 3.
            other->execute("INSERT OR REPLACE INTO orders (id, device_id, order_type, status, "
                           "created_at, updated_at, raw_json) SELECT id, device_id, order_type, "
                           "status, created_at, updated_at, raw_json FROM orders WHERE id = 'a'");
        }
        AppDatabase again([p = first.path()] { return p; }, appSchemaHooks());
        const std::int64_t total = test::runTask(again.run([](Db& c) {
            return tallyOrdersDao
                .listPage(c,
                          {.source = OrderListQuery::Source::withStatus,
                           .status = OrderStatus::completed},
                          0, 10)
                .total;
        }));
        EXPECT_EQ(total, 2);
        test::runTask(again.close());
    }
}

// A file whose tallies lost a part (a trigger dropped, or the orders table made again, which
// takes its triggers with it) missed writes meanwhile: the opening counts again.
TEST(OrderStatusTallies, OpeningCountsAgainWhenAPartIsMissing) {
    test::TempDatabase first(appSchemaHooks());
    first.run([](Db& c) { tallyOrdersDao.insertNew(c, order("a", OrderStatus::completed)); });
    test::runTask(first->close());
    {
        auto other = Db::open(first.path());
        // The trigger is stored in the file, so dropping it here removes it for later connections
        // as well, and the insert that follows goes past it.
        other->execute("DROP TRIGGER order_status_tallies_insert");
        other->execute("INSERT INTO orders (id, device_id, order_type, status, created_at, "
                       "updated_at, raw_json) SELECT 'b', device_id, order_type, status, "
                       "created_at, updated_at, raw_json FROM orders WHERE id = 'a'");
    }
    AppDatabase again([p = first.path()] { return p; }, appSchemaHooks());
    const auto totals = test::runTask(again.run([](Db& c) {
        const std::int64_t before = tallyOrdersDao
                                        .listPage(c,
                                                  {.source = OrderListQuery::Source::withStatus,
                                                   .status = OrderStatus::completed},
                                                  0, 0)
                                        .total;
        // A recount at the opening is enough for the first total. One more insert shows whether
        // writes are followed again: 2 has to become 3.
        tallyOrdersDao.insertNew(c, order("c", OrderStatus::completed, 1));
        const std::int64_t after = tallyOrdersDao
                                       .listPage(c,
                                                 {.source = OrderListQuery::Source::withStatus,
                                                  .status = OrderStatus::completed},
                                                 0, 0)
                                       .total;
        return std::pair(before, after);
    }));
    EXPECT_EQ(totals.first, 2);
    EXPECT_EQ(totals.second, 3) << "the dropped trigger was not made again";
    test::runTask(again.close());
}

// The first list after an opening answers from what the file keeps: no statement of it reads
// the orders table (a count of years of orders would hold every write behind it).
TEST(OrderStatusTallies, FirstListAfterAnOpeningReadsNoOrder) {
    test::TempDatabase first(appSchemaHooks());
    first.run([](Db& c) {
        tallyOrdersDao.insertNew(c, order("a", OrderStatus::completed, 1));
        tallyOrdersDao.insertNew(c, order("b", OrderStatus::confirmed, 2));
        tallyOrdersDao.insertNew(c, order("c", OrderStatus::completed, 3));
    });
    test::runTask(first->close());
    AppDatabase again([p = first.path()] { return p; }, appSchemaHooks());
    struct Seen {
        std::vector<std::string> ordersReads;
        // A count is never negative, so -1 stands for a total that was not read.
        std::int64_t open = -1;
        std::int64_t completed = -1;
    };
    const Seen seen = test::runTask(again.run([](Db& c) {
        Seen s;
        // SQLite calls the authorizer while it compiles a statement, so a query that uses the
        // orders table is noticed even if it returns no row. The callback is a plain function
        // pointer and captures nothing; s reaches it as the void pointer.
        sqlite3_set_authorizer(
            c.handle(),
            [](void* out, int action, const char* table, const char* column, const char*,
               const char*) {
                // A table used without its columns, as by COUNT(*), is reported with an empty
                // column name, so such a report is kept too.
                if (action == SQLITE_READ && table && std::string_view(table) == "orders")
                    static_cast<Seen*>(out)->ordersReads.emplace_back(column ? column : "");
                // The read is noted and allowed, so the lists still run and give their totals.
                return SQLITE_OK;
            },
            &s);
        s.open = tallyOrdersDao.listPage(c, {}, 0, 0).total;
        s.completed = tallyOrdersDao
                          .listPage(c,
                                    {.source = OrderListQuery::Source::withStatus,
                                     .status = OrderStatus::completed},
                                    0, 0)
                          .total;
        // Taken off before s goes out of scope: the connection lives on and would otherwise keep
        // the address of a dead local.
        sqlite3_set_authorizer(c.handle(), nullptr, nullptr);
        return s;
    }));
    EXPECT_EQ(seen.open, 1);
    EXPECT_EQ(seen.completed, 2);
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(seen.ordersReads.empty())
        << "read the orders table, first column " << seen.ordersReads.front();
    test::runTask(again.close());
}

}  // namespace
}  // namespace kelmor::db
