// The dual-path receiver on a real database file, with cloud events put on the bus as the cloud
// WebSocket client puts them: echoes, the cloud version record, the union of lines, status
// events, table words, PIN times, unknown types, and one order's events applied in turn.
#include "server/sync/dual_path_receiver.h"

#include "server/tests/orders/order_write_harness.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// The id the receiver is given as its own. The echo test puts the same constant in a payload's
// deviceId, so an event counts as an echo by matching this value.
constexpr const char* kReceiverDevice = "server-1";

// Runs a started receiver on the order harness's bus, database and clock. A test puts a cloud
// event on the bus with send(), waits with settle() for the receiver to work it off, then reads
// the rows through h and the receiver's own output through reemitted(). The harness is declared
// before the receiver, so it is destroyed after it, and the receiver never outlives the bus and
// database it points to.
struct ReceiverRig {
    OrderWriteHarness h;
    std::shared_ptr<DualPathReceiver> receiver;

    ReceiverRig() {
        DualPathReceiverDeps deps;
        // The empty deleters make these shared pointers borrow only: the harness owns the bus and
        // the database, and a default deleter would free objects that were never handed over. They
        // therefore keep nothing alive.
        deps.bus = std::shared_ptr<EventBus>(&h.bus, [](EventBus*) {});
        deps.database = std::shared_ptr<db::AppDatabase>(&h.temp.db(), [](db::AppDatabase*) {});
        deps.deviceId = kReceiverDevice;
        deps.clock = &h.clock;
        receiver = std::make_shared<DualPathReceiver>(std::move(deps));
        receiver->start();
    }
    // Waits for the stop to finish while the harness still exists. AfterStopNothingIsApplied has
    // already stopped the receiver by then, so a second stop() has to do no harm.
    ~ReceiverRig() { runTask(receiver->stop()); }

    // As the cloud WebSocket client wraps a frame.
    void send(const std::string& type, OrderedJson payload, std::optional<std::int64_t> lsn = {}) {
        OrderedJson event = {{"type", type}, {"payload", std::move(payload)}};
        // The lsn travels twice, inside the event and as the message's own; without one, the key
        // is left out of the event rather than set to null.
        if (lsn) event["lsn"] = *lsn;
        h.bus.emitEvent(WsEventType::cloudEventReceived, OrderedJson{{"event", event}}, lsn);
    }
    // The first spin gives the bus time to hand the event over, since pending() may still read 0
    // before the receiver has taken it. The last one lets work that follows the final event run. A
    // failed ASSERT here leaves only settle(), so the calling test still goes on to its own
    // checks.
    void settle() {
        spinFor(10);
        ASSERT_TRUE(spinUntil([&] { return receiver->pending() == 0; }));
        spinFor(10);
    }
    std::vector<WsMessage> reemitted() {
        std::vector<WsMessage> out;
        for (const WsMessage& m : h.messages()) {
            // What send() emits is recorded by the harness too, so it is dropped here; what
            // remains is what was sent on to the terminals.
            if (m.type != "cloud.event.received") out.push_back(m);
        }
        return out;
    }
};

// The version stands beside the order in the payload, not inside it, and is left out when there is
// none.
OrderedJson cloudOrderEvent(const Order& order, std::optional<std::int64_t> version) {
    OrderedJson payload = {{"order", order.toJson()}};
    if (version) payload["version"] = *version;
    return payload;
}

TEST(DualPathReceiver, AnEchoOfThisServerChangesNothing) {
    ReceiverRig rig;
    OrderedJson payload = cloudOrderEvent(makeOrder("o-echo", OrderStatus::confirmed), 2);
    // This mark is what holds the event back: the "new order" case of the next test sends an order
    // just as unknown without it, and that one is stored.
    payload["deviceId"] = kReceiverDevice;
    rig.send("order.updated", payload, 5);
    rig.settle();
    EXPECT_EQ(rig.h.order("o-echo"), std::nullopt);
    EXPECT_TRUE(rig.reemitted().empty());
}

// Judged against the cloud version last applied, never against the local counter, which the
// branch's own writes raise as well.
TEST(DualPathReceiver, AnOrderEventAppliesOnlyANewerCloudVersion) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> seenBefore;  // a cloud version applied earlier
        bool applied;
    };
    // The event under test carries version 3 each time. Seen before 3 or 4: not newer, dropped;
    // seen before 2, or nothing: applied. The names "older one applied" and "newer applied" speak
    // of the earlier event, not of this one.
    for (const Case& c : {Case{"same version", 3, false}, Case{"older one applied", 2, true},
                          Case{"new order", std::nullopt, true}, Case{"newer applied", 4, false}}) {
        SCOPED_TRACE(c.name);
        ReceiverRig rig;
        // The earlier version is brought in by a real event instead of a seeded row, so that the
        // receiver itself records it as the cloud version last applied.
        if (c.seenBefore) {
            rig.send("order.updated",
                     cloudOrderEvent(makeOrder("o-1", OrderStatus::confirmed), *c.seenBefore), 10);
            rig.settle();
        }
        // The earlier event was sent on as well, so only the growth from here on belongs to the
        // event under test.
        const std::size_t before = rig.reemitted().size();
        const Order fresh = makeOrder("o-1", OrderStatus::confirmed, {orderLine("a", 1)},
                                      [](Order& o) { o.note = "from the cloud"; });
        rig.send("order.updated", cloudOrderEvent(fresh, 3), 11);
        rig.settle();
        const std::optional<Order> stored = rig.h.order("o-1");
        // A dropped event still leaves a row when an earlier one stored it; the note tells whose
        // content the row holds.
        ASSERT_EQ(stored.has_value(), c.applied || c.seenBefore.has_value());
        EXPECT_EQ(stored && stored->note == "from the cloud", c.applied);
        EXPECT_EQ(rig.reemitted().size(), before + (c.applied ? 1 : 0));
        if (c.applied) {
            const WsMessage m = rig.reemitted().back();
            EXPECT_EQ(m.type, "order.updated");
            EXPECT_EQ(m.lsn, 11);
            EXPECT_EQ((*m.payload)["fromCloud"], true);
            EXPECT_EQ((*m.payload)["version"], 3);
        }
    }
}

TEST(DualPathReceiver, LocalEditsDoNotHideAnOlderCloudVersion) {
    ReceiverRig rig;
    rig.h.seedOrder(makeOrder("o-2", OrderStatus::confirmed, {orderLine("a", 1)}));
    // Four local writes, ending at quantity 4, raise the local counter to at least 4. The cloud's
    // version 2 is below that, so a receiver comparing the two would drop the event and the
    // quantity would never become 9.
    for (int i = 0; i < 4; ++i) {
        rig.h.run([&rig, i](db::Db& c) {
            db::OrdersDao(rig.h.clock)
                .upsert(c, makeOrder("o-2", OrderStatus::confirmed, {orderLine("a", 1 + i)}));
        });
    }
    const std::int64_t localBefore = *rig.h.version("o-2");
    ASSERT_GE(localBefore, 4);
    rig.send("order.updated",
             cloudOrderEvent(makeOrder("o-2", OrderStatus::confirmed, {orderLine("a", 9)}), 2), 20);
    rig.settle();
    EXPECT_EQ(rig.h.order("o-2")->items.at(0).quantity, 9);
    // A terminal holding the version it read before gets a conflict instead of overwriting.
    EXPECT_EQ(*rig.h.version("o-2"), localBefore + 1);
}

TEST(DualPathReceiver, TheUnionKeepsTheKitchensWorkAndLocalLines) {
    ReceiverRig rig;
    rig.h.seedOrder(makeOrder("o-3", OrderStatus::preparing,
                              {orderLine("a", 2,
                                         [](OrderItem& i) {
                                             i.firedQuantity = 2;
                                             i.readyQuantity = 1;
                                             i.itemStatus = "preparing";
                                         }),
                               orderLine("local-only", 1)}));
    // The cloud's line "a" sets none of the kitchen's fields. The merge takes its quantity 3 but
    // keeps fired 2, ready 1 and "preparing" from the local line. The cloud's lines come first in
    // their order, then those held only locally: a, c, local-only.
    const Order cloud =
        makeOrder("o-3", OrderStatus::preparing, {orderLine("a", 3), orderLine("c", 1)});
    rig.send("order.itemsChanged", cloudOrderEvent(cloud, 2), 30);
    rig.settle();
    const std::vector<OrderItem> items = rig.h.order("o-3")->items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, "a");
    EXPECT_EQ(items[0].quantity, 3);
    EXPECT_EQ(items[0].firedQuantity, 2);
    EXPECT_EQ(items[0].readyQuantity, 1);
    EXPECT_EQ(items[0].itemStatus, "preparing");
    EXPECT_EQ(items[1].id, "c");
    EXPECT_EQ(items[2].id, "local-only");
}

TEST(DualPathReceiver, AStatusChangeAppendsOneEventAndLeavesTheRow) {
    ReceiverRig rig;
    LogCapture log("dual_path");
    rig.h.seedOrder(makeOrder("o-4", OrderStatus::confirmed));
    const std::size_t eventsBefore = rig.h.statusEvents("o-4").size();
    rig.send("order.statusChanged",
             {{"orderId", "o-4"}, {"fromStatus", "confirmed"}, {"toStatus", "ready"}}, 77);
    rig.settle();
    const auto events = rig.h.statusEvents("o-4");
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back().toStatus, "ready");
    EXPECT_EQ(events.back().cloudLsn, 77);
    EXPECT_EQ(events.back().deviceId, "cloud");
    // The change goes into the order's event history only; the row keeps its own status, though
    // the event said "ready".
    EXPECT_EQ(rig.h.order("o-4")->status, OrderStatus::confirmed);
    ASSERT_EQ(rig.reemitted().size(), 1u);
    EXPECT_EQ(rig.reemitted()[0].lsn, 77);

    // An unknown status is refused with a warning and the receiver carries on. The counts below
    // still include the first event, so unchanged means that this one added neither a history
    // entry nor a message.
    rig.send("order.statusChanged", {{"orderId", "o-4"}, {"toStatus", "WEIRD"}}, 78);
    rig.settle();
    EXPECT_EQ(
        log.messages(LogLevel::Warning, "apply order.statusChanged failed: "),
        std::vector<std::string>{"apply order.statusChanged failed: Unknown OrderStatus WEIRD"});
    EXPECT_EQ(rig.reemitted().size(), 1u);
    EXPECT_EQ(rig.h.statusEvents("o-4").size(), eventsBefore + 1);
}

TEST(DualPathReceiver, TableWordsOfTheCloudAndTheCurrentOrder) {
    struct Case {
        const char* status;
        std::optional<TableStatus> stored;  // none: refused
    };
    for (const Case& c :
         {Case{"occupied", TableStatus::occupied}, Case{"OCCUPIED", TableStatus::occupied},
          Case{"AVAILABLE", TableStatus::free}, Case{"UNAVAILABLE", TableStatus::occupied},
          Case{"RESERVED", TableStatus::reserved}, Case{"BROKEN", std::nullopt}}) {
        SCOPED_TRACE(c.status);
        ReceiverRig rig;
        LogCapture log("dual_path");
        // The table starts as reserved, so a refused word shows as reserved too; for "RESERVED"
        // only the message sent on tells applied from refused. No event here has a currentOrderId
        // key, and "o-9" stays even when the table becomes free.
        rig.h.seedTable("t-1", TableStatus::reserved, "o-9");
        rig.send("table.statusChanged", {{"tableId", "t-1"}, {"status", c.status}}, 40);
        rig.settle();
        const RestaurantTable table = *rig.h.table("t-1");
        EXPECT_EQ(table.status, c.stored.value_or(TableStatus::reserved));
        EXPECT_EQ(table.currentOrderId, "o-9");
        EXPECT_EQ(rig.reemitted().size(), c.stored ? 1u : 0u);
        if (!c.stored) {
            EXPECT_EQ(log.messages(LogLevel::Warning, "apply table.statusChanged failed: "),
                      std::vector<std::string>{
                          "apply table.statusChanged failed: Unknown TableStatus BROKEN"});
        }
    }
}

TEST(DualPathReceiver, ATableEventClearsTheOrderOnlyWhenItSaysSo) {
    ReceiverRig rig;
    rig.h.seedTable("t-2", TableStatus::occupied, "o-9");
    // Version 3 is what the table holds already: stale.
    rig.send("table.statusChanged",
             {{"tableId", "t-2"}, {"status", "free"}, {"version", 3}, {"currentOrderId", nullptr}});
    rig.settle();
    EXPECT_EQ(rig.h.table("t-2")->status, TableStatus::occupied);
    // One version higher, so it applies, and the explicit null clears the order, where a missing
    // key would have left it.
    rig.send("table.statusChanged",
             {{"tableId", "t-2"}, {"status", "free"}, {"version", 4}, {"currentOrderId", nullptr}});
    rig.settle();
    EXPECT_EQ(rig.h.table("t-2")->status, TableStatus::free);
    EXPECT_EQ(rig.h.table("t-2")->currentOrderId, std::nullopt);
    // A table that isn't stored gives no message, so the one counted below is that of version 4.
    rig.send("table.statusChanged", {{"tableId", "unknown"}, {"status", "free"}});
    rig.settle();
    EXPECT_EQ(rig.reemitted().size(), 1u);
}

TEST(DualPathReceiver, APinChangeAppliesOnlyWhenNewer) {
    ReceiverRig rig;
    rig.h.seedUser("e-1", {});
    const DateTime stored = kOrderNoon;
    rig.h.run([stored](db::Db& c) { db::UsersDao{}.updatePinHash(c, "e-1", "$2b$old", stored); });
    auto pinOf = [&rig] {
        return rig.h.run([](db::Db& c) { return db::UsersDao{}.findById(c, "e-1")->pinHash; });
    };
    // Times decide here, not versions: a PIN set 60 seconds before the stored time is dropped, one
    // set 60 seconds after it replaces the hash.
    rig.send("employee.pinChanged", {{"employeeId", "e-1"},
                                     {"pinHash", "$2b$older"},
                                     {"pinUpdatedAt", stored.addSeconds(-60).toIsoString()}});
    rig.settle();
    EXPECT_EQ(pinOf(), "$2b$old");
    rig.send("employee.pinChanged", {{"employeeId", "e-1"},
                                     {"pinHash", "$2b$newer"},
                                     {"pinLookup", "bG9va3Vw"},
                                     {"pinUpdatedAt", stored.addSeconds(60).toIsoString()}});
    rig.settle();
    EXPECT_EQ(pinOf(), "$2b$newer");
    ASSERT_EQ(rig.reemitted().size(), 1u);
    EXPECT_EQ(rig.reemitted()[0].type, "employee.pinChanged");
    // What goes on to the terminals says whose PIN changed and when, not what it is now.
    EXPECT_EQ(rig.reemitted()[0].payload,
              OrderedJson({{"employeeId", "e-1"},
                           {"pinUpdatedAt", stored.addSeconds(60).toIsoString()},
                           {"fromCloud", true}}));
}

TEST(DualPathReceiver, OtherTypesAreIgnored) {
    ReceiverRig rig;
    rig.send("order.lockTaken", {{"orderId", "o-1"}, {"deviceId", "pos-2"}}, 50);
    // A known type, but with no order in its payload: it is passed over like the unknown type
    // above. settle() also needs both to leave pending() at 0.
    rig.send("order.updated", OrderedJson::object(), 51);
    rig.settle();
    EXPECT_TRUE(rig.reemitted().empty());
}

// Two events for one order sent back to back, each adding its own line: both stay, since the
// second is applied over what the first stored.
TEST(DualPathReceiver, OneOrdersEventsApplyInTurn) {
    ReceiverRig rig;
    rig.h.seedOrder(makeOrder("o-5", OrderStatus::confirmed, {orderLine("a", 1)}));
    rig.send(
        "order.updated",
        cloudOrderEvent(
            makeOrder("o-5", OrderStatus::confirmed, {orderLine("a", 1), orderLine("b", 1)}), 2),
        60);
    // Sent without settling in between, so both events are waiting at once. Had this one read the
    // row before the first was stored, "b" would be missing from the result.
    rig.send(
        "order.updated",
        cloudOrderEvent(
            makeOrder("o-5", OrderStatus::confirmed, {orderLine("a", 1), orderLine("c", 1)}), 3),
        61);
    rig.settle();
    std::vector<std::string> ids;
    // Kept in a named copy because the loop would otherwise run over the items of a temporary that
    // is already gone.
    const Order merged = *rig.h.order("o-5");
    for (const OrderItem& item : merged.items)
        ids.push_back(item.id);
    // The second event's own lines lead, "a" then "c"; "b", by now held only locally, follows.
    // Applied the other way round, version 2 would have been dropped as older, leaving no "b" and
    // one message instead of two.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(rig.reemitted().size(), 2u);
}

TEST(DualPathReceiver, AfterStopNothingIsApplied) {
    ReceiverRig rig;
    runTask(rig.receiver->stop());
    rig.send("order.updated", cloudOrderEvent(makeOrder("o-6", OrderStatus::confirmed), 2), 70);
    // A plain wait, as there is no result to wait for: it gives a receiver still listening the
    // time to store the order and be caught.
    spinFor(50);
    EXPECT_EQ(rig.h.order("o-6"), std::nullopt);
    EXPECT_TRUE(rig.reemitted().empty());
}

}  // namespace
}  // namespace kelmor::test
