/*
 * Tests what happens to a table or a reservation when its order ends. Table releases are driven
 * through changeStatus, because they run as part of the status change; reservation releases are
 * called directly. A release picks the new state from what remains, writes and announces it only
 * if something changes, and logs a failure as a warning instead of throwing. The tests therefore
 * compare the stored row, the outbox, the messages and the log.
 */
#include "server/tests/orders/order_write_harness.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// The order "done" on table t1, still open, with other open orders of the table created at the
// given offsets (seconds from noon), named "other<offset>".
void seedTableOrders(OrderWriteHarness& h, const std::vector<int>& otherOffsets) {
    h.seedOrder(makeOrder("done", OrderStatus::confirmed, {}, [](Order& o) { o.tableId = "t1"; }));
    for (const int offset : otherOffsets) {
        h.seedOrder(
            makeOrder("other" + std::to_string(offset), OrderStatus::confirmed, {}, [&](Order& o) {
                o.tableId = "t1";
                // The creation time decides which of the other orders takes over the table.
                o.createdAt = kOrderNoon.addSeconds(offset);
            }));
    }
}

// Completes "done": the change that releases its table.
void completeDone(OrderWriteHarness& h) {
    // Expects version 1, that of a freshly seeded order, so it works once per harness.
    runTask(h.service.changeStatus("done", OrderStatus::completed, 1, "dev-1", {}));
}

// The outbox entries of tables.
std::vector<db::OutboxEntryRow> tableEntries(OrderWriteHarness& h) {
    std::vector<db::OutboxEntryRow> tables;
    // The status change queues an entry for the order too; it is filtered out so that tests can
    // count table writes alone.
    for (db::OutboxEntryRow& entry : h.outbox())
        if (entry.entityType == "table_status") tables.push_back(std::move(entry));
    return tables;
}

// The table goes to the newest other open order on it, or becomes free when there is none.
TEST(OrderWriteService, TableReleaseFreesOrHandsOverTheTable) {
    struct Case {
        const char* name;
        TableStatus stored;
        std::optional<std::string> storedOrder;
        std::vector<int> others;
        // When false, the table already was in the right state, and neither an entry nor a message
        // may appear.
        bool written;
        TableStatus status;
        std::optional<std::string> currentOrder;
    };
    // Offsets -60, 30 and -5 make "other30" the newest even though it is not the last one seeded.
    // A table that already names it, or is already free, needs no write; a reserved one without
    // other orders does.
    const std::vector<Case> cases = {
        {"the only order frees it",
         TableStatus::occupied,
         "done",
         {},
         true,
         TableStatus::free,
         std::nullopt},
        {"the newest other order takes it",
         TableStatus::occupied,
         "done",
         {-60, 30, -5},
         true,
         TableStatus::occupied,
         "other30"},
        {"already pointing at the newest other",
         TableStatus::occupied,
         "other30",
         {-60, 30},
         false,
         TableStatus::occupied,
         "other30"},
        {"an already free table is left alone",
         TableStatus::free,
         std::nullopt,
         {},
         false,
         TableStatus::free,
         std::nullopt},
        {"a reserved table is freed",
         TableStatus::reserved,
         std::nullopt,
         {},
         true,
         TableStatus::free,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        // Lets updatedAt prove that the release, not the seeding, wrote the row.
        h.clock.set(kOrderNoon.addSeconds(90));
        seedTableOrders(h, c.others);
        h.seedTable("t1", c.stored, c.storedOrder);
        // Taken before the change, so that kept fields can be compared without knowing what
        // seedTable puts in them.
        const RestaurantTable before = *h.table("t1");

        completeDone(h);

        const RestaurantTable after = *h.table("t1");
        EXPECT_EQ(after.status, c.status);
        EXPECT_EQ(after.currentOrderId, c.currentOrder);
        // The waiter's name stays in each case, even when the table becomes free.
        EXPECT_EQ(after.waiterName, before.waiterName);
        const auto outbox = tableEntries(h);
        const auto announced = h.messagesOf("table.statusChanged");
        if (!c.written) {
            // Comparing the whole row also catches a mere bump of version or updatedAt.
            EXPECT_EQ(after, before);
            EXPECT_TRUE(outbox.empty());
            EXPECT_TRUE(announced.empty());
            continue;
        }
        EXPECT_EQ(after.updatedAt, kOrderNoon.addSeconds(90));
        // A freed table forgets its guests and since when it was occupied; a handover keeps both,
        // as the table stays in use.
        if (c.status == TableStatus::free) {
            EXPECT_EQ(after.currentGuests, std::nullopt);
            EXPECT_EQ(after.occupiedAt, std::nullopt);
        } else {
            EXPECT_EQ(after.currentGuests, before.currentGuests);
            EXPECT_EQ(after.occupiedAt, before.occupiedAt);
        }
        // Queue and message carry the same object. A free table keeps the currentOrderId key with
        // null, and the version depends on the one seedTable starts from.
        const OrderedJson expected = {
            {"tableId", "t1"},
            {"status", std::string(enumName(c.status))},
            {"currentOrderId", c.currentOrder ? OrderedJson(*c.currentOrder) : OrderedJson()},
            {"version", 4}};
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_EQ(outbox[0].entityType, "table_status");
        EXPECT_EQ(outbox[0].operation, "patch");
        EXPECT_EQ(outbox[0].entityId, "t1");
        // Unlike the entries for order fields and items, this one waits on no other entity.
        EXPECT_EQ(outbox[0].dependencyType, std::nullopt);
        EXPECT_EQ(payloadOf(outbox[0]), expected);
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(*announced[0].payload, expected);
    }
}

// A status change that ends an order frees its table in its own transaction: both stand
// together, announced in order, and a release that fails is undone without the change.
TEST(OrderWriteService, StatusChangeThatEndsTheOrderFreesItsTableInTheSameCommit) {
    struct Case {
        const char* name;
        OrderStatus target;
        bool releaseFails;
    };
    for (const Case& c : {Case{"completed", OrderStatus::completed, false},
                          Case{"cancelled", OrderStatus::cancelled, false},
                          Case{"the release fails", OrderStatus::completed, true}}) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        h.clock.set(kOrderNoon.addSeconds(90));
        h.seedOrder(
            makeOrder("done", OrderStatus::confirmed, {}, [](Order& o) { o.tableId = "t1"; }));
        h.seedTable("t1", TableStatus::occupied, "done");
        // Only inserts for the table fail, so the order's own entry gets through and the failure
        // falls inside the release.
        if (c.releaseFails) h.failOutboxInsertsOf("table_status");
        const RestaurantTable before = *h.table("t1");

        // Must return normally in each case; a failed release is no reason to refuse the status
        // change.
        const OrderWriteResult written =
            runTask(h.service.changeStatus("done", c.target, 1, "dev-1", {}));

        EXPECT_EQ(written.order.status, c.target);
        EXPECT_EQ(h.order("done")->status, c.target);
        std::vector<std::string> kinds;
        // Collected in queue order, because the order's entry has to come before the table's.
        for (const db::OutboxEntryRow& e : h.outbox())
            kinds.push_back(e.entityType);
        std::vector<std::string> types;
        for (const WsMessage& m : h.messages())
            types.push_back(m.type);
        if (c.releaseFails) {
            // The failure comes at the outbox insert, so an unchanged row shows that the table
            // write was undone with it.
            EXPECT_EQ(*h.table("t1"), before);
            EXPECT_EQ(kinds, (std::vector<std::string>{"order_status"}));
            EXPECT_EQ(types, (std::vector<std::string>{"order.statusChanged"}));
            const auto warnings = h.logsAt(LogLevel::Warning);
            // Exactly one warning, naming both table and order, is the only trace of the failure.
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].message, "table release failed: table t1 (order done)");
            continue;
        }
        EXPECT_EQ(h.table("t1")->status, TableStatus::free);
        EXPECT_EQ(kinds, (std::vector<std::string>{"order_status", "table_status"}));
        // Terminals hear about the order first and then about its table.
        EXPECT_EQ(types, (std::vector<std::string>{"order.statusChanged", "table.statusChanged"}));
        EXPECT_TRUE(h.logsAt(LogLevel::Warning).empty());
    }
}

TEST(OrderWriteService, TableReleaseWithoutTableOrWithAnUnknownOneDoesNothing) {
    // Covers no table, an empty id and an id for which no table was seeded.
    for (const std::optional<std::string>& table :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("missing")}) {
        SCOPED_TRACE(table.value_or("<none>"));
        OrderWriteHarness h;
        h.seedOrder(
            makeOrder("done", OrderStatus::confirmed, {}, [&](Order& o) { o.tableId = table; }));
        completeDone(h);
        EXPECT_EQ(h.order("done")->status, OrderStatus::completed);
        EXPECT_TRUE(tableEntries(h).empty());
        EXPECT_TRUE(h.messagesOf("table.statusChanged").empty());
        // A missing table counts as nothing to do, not as a failed release, so the log stays
        // quiet.
        EXPECT_TRUE(h.logsAt(LogLevel::Warning).empty());
    }
}

// The order's table is taken off the reservation; when it is the only one, or the reservation
// lists none, the reservation is completed instead.
TEST(OrderWriteService, ReservationReleaseCompletesOrShrinksTheReservation) {
    struct Case {
        const char* name;
        std::vector<std::string> tables;
        std::string status;
        std::optional<std::string> orderTable;
        const char* entity;  // nullptr: nothing written
        OrderedJson payload;
        // The key is built from the reservation and the outcome, so the same release always gives
        // the same key.
        const char* key;
        std::vector<std::string> tablesAfter;
        std::string statusAfter;
    };
    // Removing A from A, B, A, C takes out both listings and leaves B, C, joined with a comma in
    // the key. When the reservation has several tables and the order has none or an unlisted one,
    // it cannot be told what to release, so nothing is written. Completing keeps the table list as
    // it was.
    const std::vector<Case> cases = {
        {"the order on its only table completes it",
         {"A"},
         "seated",
         "A",
         "reservation_status",
         {{"status", "completed"}},
         "r1|completed",
         {"A"},
         "completed"},
        {"a reservation without tables completes too",
         {},
         "arrived",
         std::nullopt,
         "reservation_status",
         {{"status", "completed"}},
         "r1|completed",
         {},
         "completed"},
        {"the order on A of A and B leaves B",
         {"A", "B"},
         "seated",
         "A",
         "reservation_tables",
         {{"tableIds", {"B"}}},
         "r1|tables|B",
         {"B"},
         "seated"},
        {"every listing of the order's table goes",
         {"A", "B", "A", "C"},
         "seated",
         "A",
         "reservation_tables",
         {{"tableIds", {"B", "C"}}},
         "r1|tables|B,C",
         {"B", "C"},
         "seated"},
        {"a table the reservation does not list",
         {"A", "B"},
         "seated",
         "Z",
         nullptr,
         {},
         "",
         {"A", "B"},
         "seated"},
        {"an order without table on a multi-table reservation",
         {"A", "B"},
         "seated",
         std::nullopt,
         nullptr,
         {},
         "",
         {"A", "B"},
         "seated"},
        {"a cancelled reservation stays cancelled",
         {"A"},
         "cancelled",
         "A",
         nullptr,
         {},
         "",
         {"A"},
         "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        // Needs neither an order nor a table in the store: the release works from the ids it is
        // given.
        h.seedReservation("r1", c.tables, c.status);
        runTask(h.service.releaseReservationForTerminalOrder("dev-1", "r1", c.orderTable));

        const Reservation after = *h.reservation("r1");
        EXPECT_EQ(after.tableIds, c.tablesAfter);
        EXPECT_EQ(after.status, c.statusAfter);
        const auto outbox = h.outbox();
        // Leaves early for rows without a write, since the checks below need an entry to look at.
        if (!c.entity) {
            EXPECT_TRUE(outbox.empty());
            EXPECT_TRUE(h.messages().empty());
            continue;
        }
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_EQ(outbox[0].entityType, c.entity);
        // Reservations are queued as "update", where orders and tables use "patch".
        EXPECT_EQ(outbox[0].operation, "update");
        EXPECT_EQ(outbox[0].entityId, "r1");
        EXPECT_EQ(outbox[0].idempotencyKey, c.key);
        EXPECT_EQ(outbox[0].dependencyType, "reservation");
        EXPECT_EQ(outbox[0].dependencyId, "r1");
        EXPECT_EQ(payloadOf(outbox[0]), c.payload);
        const std::string event = std::string(c.entity) == "reservation_status"
                                      ? "reservation.statusChanged"
                                      : "reservation.tablesChanged";
        const auto announced = h.messagesOf(event);
        ASSERT_EQ(announced.size(), 1u);
        // The message holds the whole reservation after the change, while the queued payload has
        // just the field that moved.
        EXPECT_EQ(*announced[0].payload,
                  (OrderedJson{{"reservation", after.toJson()}, {"deviceId", "dev-1"}}));
    }
}

TEST(OrderWriteService, ReleasesThatFailAreLoggedAndNeverThrown) {
    struct Case {
        const char* name;
        // Prepares the state that makes the release fail; it runs before the release is started.
        std::function<void(OrderWriteHarness&)> arrange;
        std::function<QCoro::Task<void>(OrderWriteService&)> release;
        const char* warning;
    };
    // A table release that fails: StatusChangeThatEndsTheOrderFreesItsTableInTheSameCommit.
    const std::vector<Case> cases = {
        {"a reservation that lists only the order's table, twice",
         [](OrderWriteHarness& h) {
             // Two listings make this more than a single-table reservation, but taking A out
             // leaves no table at all. The release fails on that and is expected to write nothing.
             h.seedReservation("r1", {"A", "A"});
         },
         [](OrderWriteService& s) {
             return s.releaseReservationForTerminalOrder("dev-1", "r1", "A");
         },
         "reservation release failed: reservation r1 (table A)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        c.arrange(h);
        // The caller has already ended its order, so a failure here must not reach it.
        EXPECT_NO_THROW(runTask(c.release(h.service)));
        const auto warnings = h.logsAt(LogLevel::Warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, c.warning);
        // The log entry keeps the cause next to the message, which by itself names only the
        // reservation and the table.
        EXPECT_TRUE(warnings[0].error.has_value());
        // A failed release must not leave a queued entry or an announcement for a change that did
        // not happen.
        EXPECT_TRUE(h.outbox().empty());
        EXPECT_TRUE(h.messages().empty());
    }
}

}  // namespace
}  // namespace kelmor::test
