/*
 * Checks that a reconcile pass brings each table's status, current order and occupation time into
 * line with the live orders on it. A test stores tables and orders, runs the pass and then
 * compares three things: the returned counts, the stored table and the table.statusChanged events
 * on the fixture's bus. These must agree, since a repaired table is written once, announced once
 * and counted once, while an untouched one leaves no trace. The last test changes a table while
 * the pass is under way, to show that a newer write wins.
 */
#include "server/features/orders/table_occupancy_reconciler.h"
#include "server/tests/orders/order_lifecycle_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::OrderLifecycleFixture;

struct TableFixture : OrderLifecycleFixture {
    // Only builds the table; the caller adjusts it and stores it with putTable. The table's age is
    // fixed at 24 h, while changedAgo sets updatedAt, from which the grace period is measured.
    RestaurantTable tableOf(const std::string& id, TableStatus status,
                            std::chrono::seconds changedAgo) const {
        RestaurantTable t;
        t.id = id;
        t.deviceId = kDevice;
        t.number = 1;
        t.section = "hall";
        t.capacity = 4;
        t.status = status;
        // Set on every table so that a test can see whether a repair wipes fields it has no
        // business with.
        t.waiterName = "Aziz";
        t.createdAt = ago(24h);
        t.updatedAt = ago(changedAgo);
        return t;
    }
    void seedOrderOn(const std::string& tableId, const std::string& id, OrderStatus status,
                     std::chrono::seconds createdAgo) {
        Order o = test::makeOrder(id, status);
        o.tableId = tableId;
        // The creation time decides which of several live orders is the newer one.
        o.createdAt = ago(createdAgo);
        seedOrder(o);
    }
    TableOccupancyReconcileResult reconcile() {
        TableOccupancyReconciler reconciler(temp.db(), &bus, clock);
        return test::runTask(reconciler.run());
    }
};

TEST(TableOccupancyReconciler, EachTableAgreesWithItsLiveOrders) {
    struct LiveOrder {
        const char* id;
        OrderStatus status;
        std::chrono::seconds createdAgo;
    };
    // An occupied table without a live order is freed once its last change is 120 s old; at 119 s
    // it is still left alone. A live current order is kept even when a newer one exists, and is
    // replaced only when it is no longer live. A free table takes its newest live order, where a
    // draft counts as live too. A reserved table is not touched.
    struct Case {
        const char* label;
        TableStatus status;
        std::chrono::seconds changedAgo;
        std::optional<std::string> currentOrderId;
        bool ownOccupiedAt;
        std::vector<LiveOrder> orders;
        // The counts are freed, re-linked and occupied, in that order. An empty {} is all zeros
        // and stands for a pass that writes nothing.
        TableOccupancyReconcileResult expected;
        TableStatus statusAfter;
        std::optional<std::string> currentOrderAfter;
        std::optional<std::chrono::seconds> occupiedAgoAfter;  // nullopt: cleared
    };
    // No order in the cases is three hours old, so an occupation time kept from the table cannot
    // be mistaken for one taken from an order. When the table has none, the order's creation time
    // is used: "newer", created 30 min ago, gives 30 min.
    const std::chrono::seconds ownOccupied = 3h;
    using S = TableStatus;
    // clang-format off
    const Case cases[] = {
        {"orphan changed 60 s ago keeps its grace", S::occupied, 60s, "gone", true, {},
         {}, S::occupied, "gone", ownOccupied},
        {"orphan changed 119 s ago keeps its grace", S::occupied, 119s, std::nullopt, true, {},
         {}, S::occupied, std::nullopt, ownOccupied},
        {"orphan changed 120 s ago is freed", S::occupied, 120s, "gone", true,
         {{"done", OrderStatus::completed, 1h}},
         {1, 0, 0}, S::free, std::nullopt, std::nullopt},
        {"current order completed, newer draft re-linked", S::occupied, 1h, "done", true,
         {{"done", OrderStatus::completed, 2h}, {"new-draft", OrderStatus::draft, 10min}},
         {0, 1, 0}, S::occupied, "new-draft", ownOccupied},
        {"consistent occupied table", S::occupied, 1h, "live", true,
         {{"live", OrderStatus::preparing, 2h}, {"newer", OrderStatus::confirmed, 1h}},
         {}, S::occupied, "live", ownOccupied},
        {"free table with two live orders takes the newer", S::free, 1h, std::nullopt, false,
         {{"older", OrderStatus::confirmed, 2h}, {"newer", OrderStatus::ready, 30min}},
         {0, 0, 1}, S::occupied, "newer", 30min},
        {"free table keeps its own occupation time", S::free, 1h, std::nullopt, true,
         {{"live", OrderStatus::confirmed, 2h}},
         {0, 0, 1}, S::occupied, "live", ownOccupied},
        {"free table without live orders", S::free, 1h, std::nullopt, false,
         {{"done", OrderStatus::cancelled, 2h}},
         {}, S::free, std::nullopt, std::nullopt},
        {"reserved table is left alone", S::reserved, 1h, std::nullopt, false,
         {{"live", OrderStatus::confirmed, 2h}},
         {}, S::reserved, std::nullopt, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TableFixture f;
        RestaurantTable t = f.tableOf("t1", c.status, c.changedAgo);
        t.currentOrderId = c.currentOrderId;
        // Guests are set on occupied tables only, so that freeing one has something to clear.
        t.currentGuests =
            c.status == TableStatus::occupied ? std::optional<std::int64_t>(3) : std::nullopt;
        if (c.ownOccupiedAt) t.occupiedAt = f.ago(ownOccupied);
        f.putTable(t);
        for (const LiveOrder& o : c.orders)
            f.seedOrderOn("t1", o.id, o.status, o.createdAgo);

        EXPECT_EQ(f.reconcile(), c.expected);
        const RestaurantTable after = *f.table("t1");
        EXPECT_EQ(after.status, c.statusAfter);
        EXPECT_EQ(after.currentOrderId, c.currentOrderAfter);
        EXPECT_EQ(after.occupiedAt, c.occupiedAgoAfter
                                        ? std::optional<DateTime>(f.ago(*c.occupiedAgoAfter))
                                        : std::nullopt);
        EXPECT_EQ(after.waiterName, "Aziz");
        // One flag drives the checks below: a repair raises the version from 0 to 1, stamps the
        // table with the current time and sends one event. Without a repair all three stay as they
        // were seeded.
        const bool written = c.expected != TableOccupancyReconcileResult{};
        EXPECT_EQ(f.tableVersion("t1"), written ? 1 : 0);
        EXPECT_EQ(after.updatedAt, written ? f.now() : t.updatedAt);
        EXPECT_EQ(f.messagesOf("table.statusChanged").size(), written ? 1u : 0u);
        if (written && c.statusAfter == TableStatus::free) {
            EXPECT_EQ(after.currentGuests, std::nullopt);
        }
        EXPECT_TRUE(f.outbox().empty());  // local repairs only
    }
}

TEST(TableOccupancyReconciler, FreedTableIsAnnouncedAndSummed) {
    TableFixture f;
    LogCapture logs("table_occupancy_reconciler");
    // Ten minutes is well past the 120 s grace, so this table is freed on the first pass.
    RestaurantTable orphan = f.tableOf("t1", TableStatus::occupied, 10min);
    orphan.currentOrderId = "gone";
    f.putTable(orphan);
    RestaurantTable idle = f.tableOf("t2", TableStatus::free, 10min);
    f.putTable(idle);
    f.seedOrderOn("t2", "o2", OrderStatus::confirmed, 5min);

    // One freed and one occupied in the same pass; nothing was re-linked.
    EXPECT_EQ(f.reconcile(), (TableOccupancyReconcileResult{1, 0, 1}));
    const std::vector<WsMessage> events = f.messagesOf("table.statusChanged");
    ASSERT_EQ(events.size(), 2u);
    // The freed table carries currentOrderId as an explicit null, not as a missing key. The
    // version is the one after the repair's own write.
    EXPECT_EQ(*events[0].payload, OrderedJson::parse(
                                      R"({"tableId":"t1","status":"free","currentOrderId":null,
                                          "version":1})"));
    EXPECT_EQ(*events[1].payload, OrderedJson::parse(
                                      R"({"tableId":"t2","status":"occupied",
                                          "currentOrderId":"o2","version":1})"));
    // The pass gives a single warning with its totals, while each repaired table has its own Info
    // line.
    EXPECT_EQ(
        logs.messages(LogLevel::Warning),
        std::vector<std::string>{"table occupancy reconcile: 1 freed, 0 re-linked, 1 occupied"});
    EXPECT_EQ(logs.messages(LogLevel::Info),
              (std::vector<std::string>{"freed orphan occupied table t1 (no live order)",
                                        "occupied free table t2 — live order o2 was invisible"}));
}

TEST(TableOccupancyReconciler, TableChangedDuringThePassIsSkippedAndNotCounted) {
    TableFixture f;
    RestaurantTable orphan = f.tableOf("t1", TableStatus::occupied, 10min);
    f.putTable(orphan);
    RestaurantTable other = f.tableOf("t2", TableStatus::occupied, 10min);
    other.number = 2;
    f.putTable(other);

    TableOccupancyReconciler reconciler(f.temp.db(), &f.bus, f.clock);
    // The pass reads first; a terminal seats guests at t1 before the pass writes.
    QCoro::Task<TableOccupancyReconcileResult> pass = reconciler.run();
    const DateTime now = f.now();
    test::runTask(f.temp->run([orphan, now](db::Db& c) {
        // The terminal writes against version 0, the same one the pass has read. That raises the
        // version, so the pass's later update of t1 no longer matches and is dropped.
        db::RestaurantTablesDao{}.updateWithVersion(c, 0, orphan.copyWith([&](RestaurantTable& t) {
            t.currentOrderId = "fresh";
            t.updatedAt = now;
        }));
    }));
    // Both tables looked like orphans when they were read, yet only t2 is counted as freed.
    EXPECT_EQ(test::runTask(std::move(pass)), (TableOccupancyReconcileResult{1, 0, 0}));

    const RestaurantTable seated = *f.table("t1");
    EXPECT_EQ(seated.status, TableStatus::occupied);
    EXPECT_EQ(seated.currentOrderId, "fresh");
    EXPECT_EQ(f.table("t2")->status, TableStatus::free);
    const std::vector<WsMessage> events = f.messagesOf("table.statusChanged");
    // A skipped table is not announced either, so clients never hear that t1 became free.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ((*events[0].payload)["tableId"], "t2");
}

}  // namespace
}  // namespace kelmor
