/*
 * Runs status changes of one order through OrderLifecycleFixture and checks each place a change
 * can leave a trace. A test seeds an order, calls changeStatus with the version it expects to be
 * stored, then reads back the order, its version, its status events, the outbox, the sent
 * messages, the stock or the log. Tables of cases drive the larger tests. Most of them build a
 * fresh fixture per case so that ids and versions start over, while the status matrix shares one
 * fixture and therefore needs unique ids and running counts.
 */
#include "server/features/orders/order_write_exceptions.h"
#include "server/features/orders/order_write_service.h"
#include "server/tests/orders/order_lifecycle_fixture.h"

#include "core/utils/json_text.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/version_conflict.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::LogCapture;
using test::OrderLifecycleFixture;

// History rows and payloads hold a status as text, so expected values are built through the same
// enumName that gives each status its text.
std::string name(OrderStatus s) {
    return std::string(enumName(s));
}

// A line of the product: `quantity` pieces, or `weight` kilograms when given.
OrderItem line(const std::string& id, const std::string& productId, std::int64_t quantity,
               std::optional<double> weight = std::nullopt) {
    return test::orderLine(id, quantity, [&](OrderItem& i) {
        i.productId = productId;
        // Assigned even when absent: a line made without a weight is one that is counted by its
        // quantity.
        i.weight = weight;
    });
}

// Walks 3 flag sets × 7 stored statuses × 7 targets, 147 moves in all. A move is either written in
// full (version, order, history, message) or ignored without an error and without a trace.
TEST(OrderWriteServiceStatus, StatusMachineWritesOrIgnoresEveryMove) {
    // Rows are the stored status, columns the target, both in declaration order (draft,
    // confirmed, preparing, ready, paymentWaiting, completed, cancelled); W = written.
    struct FlagCase {
        // Becomes the first part of the order ids, so two cases with the same label would seed the
        // same order twice.
        const char* label;
        StatusChangeOptions options;
        // Indexed by the numeric value of the enum: a status added or moved in OrderStatus needs
        // every row and column here changed with it. For example row 4 without flags, "-W--WWW",
        // lets paymentWaiting go to confirmed, itself, completed or cancelled, and ignores draft,
        // preparing and ready.
        std::array<const char*, 7> rows;
    };
    // The diagonal is W for open statuses, so setting the same status again is a real write, while
    // completed and cancelled ignore even themselves. Recall opens the backward moves except
    // paymentWaiting to ready, and lets completed go back to preparing only. A full refund changes
    // a single cell of the plain table, completed to cancelled.
    const FlagCase cases[] = {
        {"no flag",
         {},
         {"WWWWWWW", "-WWWWWW", "--WWWWW", "---WWWW", "-W--WWW", "-------", "-------"}},
        {"recall",
         {.recall = true},
         {"WWWWWWW", "WWWWWWW", "WWWWWWW", "WWWWWWW", "WWW-WWW", "--W----", "-------"}},
        {"full refund",
         {.fullRefund = true},
         {"WWWWWWW", "-WWWWWW", "--WWWWW", "---WWWW", "-W--WWW", "------W", "-------"}},
    };
    OrderLifecycleFixture f;
    std::size_t writtenMoves = 0;
    // The outbox of the shared fixture keeps growing, so an ignored move is judged by an unchanged
    // size and not by an empty outbox.
    std::size_t outboxBefore = 0;
    for (const FlagCase& c : cases) {
        for (const OrderStatus from : enumValues<OrderStatus>()) {
            for (const OrderStatus to : enumValues<OrderStatus>()) {
                // Gives ids such as "recall:completed>preparing". Each combination has its own
                // order, which is why every move starts at version 1 with an empty history.
                const std::string id = std::string(c.label) + ":" + name(from) + ">" + name(to);
                SCOPED_TRACE(id);
                const bool written =
                    c.rows[static_cast<std::size_t>(from)][static_cast<std::size_t>(to)] == 'W';
                const Order original = test::makeOrder(id, from);
                f.seedOrder(original);

                // An ignored move is given a stale version on purpose: it must answer the
                // stored one.
                const OrderWriteResult r = f.changeStatus(id, to, written ? 1 : 7, c.options);
                // Read before the branch because both outcomes look at it: one event for a written
                // move, none for an ignored one.
                const std::vector<db::OrderStatusEventRow> history = f.statusEvents(id);
                const std::size_t outboxAfter = f.outbox().size();
                if (written) {
                    ++writtenMoves;
                    EXPECT_EQ(r.version, 2);
                    EXPECT_EQ(r.order.status, to);
                    EXPECT_EQ(f.version(id), 2);
                    EXPECT_EQ(f.stored(id), r.order);
                    // Fatal on purpose: the next lines index history[0].
                    ASSERT_EQ(history.size(), 1u);
                    EXPECT_EQ(history[0].fromStatus, name(from));
                    EXPECT_EQ(history[0].toStatus, name(to));
                    EXPECT_EQ(history[0].deviceId, OrderLifecycleFixture::kDevice);
                } else {
                    // The caller sent version 7 and still gets 1 back instead of a
                    // VersionConflict. So the decision to ignore a move has to come before the
                    // version comparison.
                    EXPECT_EQ(r.version, 1);
                    EXPECT_EQ(r.order, original);
                    EXPECT_EQ(f.version(id), 1);
                    EXPECT_EQ(f.stored(id), original);
                    EXPECT_TRUE(history.empty());
                    EXPECT_EQ(outboxAfter, outboxBefore);
                }
                // Taken over after written moves too. They may or may not queue an entry, which is
                // not checked here, but the next ignored move must be measured from the new size.
                outboxBefore = outboxAfter;
            }
        }
    }
    // One message per written move and none for ignored ones. The tables hold 26 + 35 + 27 = 88 W
    // cells, so 88 messages are expected from the 147 calls.
    EXPECT_EQ(f.messagesOf("order.statusChanged").size(), writtenMoves);
}

// Ready to completed is a permitted move, so only the version can stop it: the stored one is 1 and
// the caller says 5. The refusal has to leave the order, the history, the outbox and the messages
// untouched.
TEST(OrderWriteServiceStatus, StaleVersionWritesNothing) {
    OrderLifecycleFixture f;
    f.seedOrder(test::makeOrder("o1", OrderStatus::ready));
    EXPECT_THROW(f.changeStatus("o1", OrderStatus::completed, 5), db::VersionConflict);
    EXPECT_EQ(f.stored("o1").status, OrderStatus::ready);
    EXPECT_TRUE(f.statusEvents("o1").empty());
    EXPECT_TRUE(f.outbox().empty());
    EXPECT_TRUE(f.messagesOf("order.statusChanged").empty());
}

TEST(OrderWriteServiceStatus, UnknownOrderIsAStateError) {
    OrderLifecycleFixture f;
    // Caught by hand instead of with EXPECT_THROW because the text of the error is checked as
    // well.
    try {
        f.changeStatus("nope", OrderStatus::completed, 1);
        FAIL() << "no error";
    } catch (const db::StateError& e) {
        EXPECT_STREQ(e.what(), "Order nope not found");
    }
}

// A draft moving on to the kitchen queues the whole order as an "order" create, since that is its
// first entry; later moves queue a small "order_status" patch. A draft that is cancelled or stays
// a draft queues nothing, and neither does a move with enqueueToCloud off.
TEST(OrderWriteServiceStatus, OutboxEntryOfEachKindOfMove) {
    struct Case {
        const char* label;
        OrderStatus from;
        OrderStatus to;
        // The session stored on the order before the move. When it is empty, the caller's session
        // is used, as in the case that expects "s-2", and after that a drawer open on another
        // device, as in the one that expects "s-elsewhere".
        std::optional<std::string> orderSession;
        StatusChangeOptions options;
        const char* entityType;                        // nullptr: nothing queued
        std::optional<std::string> sessionDependency;  // of an "order" entry
        bool recall = false;                           // of an "order_status" entry
        const char* drawerElsewhere = nullptr;         // a session open on another device
    };
    const DateTime at = test::localAt(2026, 3, 10, 11, 58, 30);
    using S = OrderStatus;
    // clang-format off
    const Case cases[] = {
        {"draft confirmed", S::draft, S::confirmed, "s-1",
         {.idempotencyKey = "k-1"}, "order", "s-1"},
        {"draft preparing with employee, session from the caller", S::draft, S::preparing,
         std::nullopt, {.employeeId = "e-1", .cashierSessionId = "s-2"}, "order", "s-2"},
        {"draft without any session", S::draft, S::confirmed, std::nullopt,
         {}, "order", std::nullopt},
        {"draft confirmed while another till's drawer is open", S::draft, S::confirmed,
         std::nullopt, {}, "order", "s-elsewhere", false, "s-elsewhere"},
        {"draft cancelled", S::draft, S::cancelled, "s-1", {}, nullptr},
        {"draft kept draft", S::draft, S::draft, "s-1", {}, nullptr},
        {"draft confirmed, cloud not told", S::draft, S::confirmed, "s-1",
         {.enqueueToCloud = false}, nullptr},
        {"unfreeze", S::paymentWaiting, S::confirmed, "s-1",
         {.idempotencyKey = "k-2"}, "order_status", std::nullopt, true},
        {"ready with employee and time", S::preparing, S::ready, "s-1",
         {.employeeId = "e-1", .occurredAt = at}, "order_status"},
        {"cancel with reason", S::confirmed, S::cancelled, "s-1",
         {.cancellationReason = "mijoz ketdi"}, "order_status"},
        {"recall to the kitchen", S::completed, S::preparing, "s-1",
         {.recall = true}, "order_status", std::nullopt, true},
        {"full refund", S::completed, S::cancelled, "s-1",
         {.enforceCompletionLock = false, .enqueueToCloud = false, .fullRefund = true}, nullptr},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        // The changes are made by device dev-1, so a session on dev-2 belongs to a different till.
        if (c.drawerElsewhere) f.seedOpenSession(c.drawerElsewhere, "dev-2");
        Order o = test::makeOrder("o1", c.from);
        o.cashierSessionId = c.orderSession;
        f.seedOrder(o);
        f.changeStatus("o1", c.to, 1, c.options);
        const std::vector<db::OutboxEntryRow> entries = f.outbox();
        // With nothing queued there is no entry to compare, so the case ends here.
        if (!c.entityType) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        const db::OutboxEntryRow& e = entries[0];
        EXPECT_EQ(e.entityType, c.entityType);
        EXPECT_EQ(e.entityId, "o1");
        // Compared only when the caller gave a key; the cases without one make no claim about the
        // entry's key.
        if (c.options.idempotencyKey) {
            EXPECT_EQ(e.idempotencyKey, c.options.idempotencyKey);
        }
        const OrderedJson payload = OrderedJson::parse(e.payload);
        const Order after = f.stored("o1");
        const std::vector<db::OrderStatusEventRow> history = f.statusEvents("o1");
        ASSERT_EQ(history.size(), 1u);
        if (std::string(c.entityType) == "order") {
            EXPECT_EQ(e.operation, "create");
            // The payload must be the order as it is stored after the move, not as it was seeded.
            // The acting employee is laid over it only when the caller named one.
            OrderedJson expected = after.toJson();
            if (c.options.employeeId) expected["employeeId"] = *c.options.employeeId;
            EXPECT_EQ(payload, expected);
            // Needed on its own: the expected payload is derived from the stored order, so a wrong
            // status would appear on both sides of the comparison above.
            EXPECT_EQ(after.status, c.to);
            // The dependency has a type only if it has an id: both are empty for an order without
            // any session.
            EXPECT_EQ(e.dependencyType, c.sessionDependency
                                            ? std::optional<std::string>("session_open")
                                            : std::nullopt);
            EXPECT_EQ(e.dependencyId, c.sessionDependency);
        } else {
            EXPECT_EQ(e.operation, "patch");
            // A patch refers to an order the receiver must already have, so it depends on that
            // order and not on a session.
            EXPECT_EQ(e.dependencyType, "order");
            EXPECT_EQ(e.dependencyId, "o1");
            OrderedJson expected = OrderedJson::object();
            expected["orderId"] = "o1";
            expected["fromStatus"] = name(c.from);
            expected["toStatus"] = name(c.to);
            // This key is present in every patch and is null when nobody is named. The recall and
            // cancellationReason keys below are left out altogether when they do not apply.
            expected["employeeId"] =
                c.options.employeeId ? OrderedJson(*c.options.employeeId) : OrderedJson(nullptr);
            // The caller's time wins over the fixture's clock, so only the case with occurredAt
            // set expects `at`.
            expected["occurredAt"] = c.options.occurredAt.value_or(f.now()).toIsoString();
            // The id of the event is made during the write, so it is read back from the history
            // row. Payload and row must share it.
            expected["eventId"] = history[0].id;
            // Follows the expectation of the case and not the option: moving from paymentWaiting
            // to confirmed is marked as a recall although the caller did not set that flag.
            if (c.recall) expected["recall"] = true;
            if (c.options.cancellationReason)
                expected["cancellationReason"] = *c.options.cancellationReason;
            EXPECT_EQ(payload, expected);
        }
    }
}

TEST(OrderWriteServiceStatus, NewOrderToTheCloudIsLogged) {
    OrderLifecycleFixture f;
    // Created before the change so that it is already listening when the line is written.
    LogCapture logs("order_write_service");
    Order o = test::makeOrder("o1", OrderStatus::draft);
    o.cashierSessionId = "s-1";
    f.seedOrder(o);
    f.changeStatus("o1", OrderStatus::ready, 1, {.enqueueToCloud = false});
    EXPECT_EQ(
        logs.messages(LogLevel::Info, "order create enqueued"),
        std::vector<std::string>{
            "order create enqueued (draft→confirmed) order|o1 (employee=<none>, session=s-1)"});
}

TEST(OrderWriteServiceStatus, UpdatedAtAndSession) {
    struct Case {
        const char* label;
        std::optional<std::string> orderSession;
        StatusChangeOptions options;
        std::optional<std::string> expectedSession;
        // False means the time given by the caller is expected in updatedAt instead of the
        // fixture's clock.
        bool updatedNow;
    };
    const DateTime at = test::localAt(2026, 3, 10, 11, 0, 0);
    // clang-format off
    const Case cases[] = {
        {"order without session takes the caller's", std::nullopt, {.cashierSessionId = "s-2"},
         "s-2", true},
        {"order with a session keeps it", "s-1", {.cashierSessionId = "s-2"}, "s-1", true},
        {"no session anywhere", std::nullopt, {}, std::nullopt, true},
        {"the caller's time", "s-1", {.occurredAt = at}, "s-1", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        Order o = test::makeOrder("o1", OrderStatus::paymentWaiting);
        o.cashierSessionId = c.orderSession;
        f.seedOrder(o);
        const OrderWriteResult r = f.changeStatus("o1", OrderStatus::completed, 1, c.options);
        EXPECT_EQ(r.order.cashierSessionId, c.expectedSession);
        // An exact comparison, which relies on f.now() giving the same time that the write used.
        EXPECT_EQ(r.order.updatedAt, c.updatedNow ? f.now() : at);
        // The returned order has to be what was stored, including the session and time filled in
        // during the write.
        EXPECT_EQ(f.stored("o1"), r.order);
    }
}

// The first call sets the status the order already has. It counts as a write and raises the
// version from 1 to 2, so the second call must send 2 and its message reports 3.
TEST(OrderWriteServiceStatus, StatusChangedEventCarriesTheMove) {
    OrderLifecycleFixture f;
    f.seedOrder(test::makeOrder("o1", OrderStatus::confirmed));
    f.changeStatus("o1", OrderStatus::confirmed, 1);
    f.changeStatus("o1", OrderStatus::preparing, 2, {.employeeId = "e-1"});
    const std::vector<WsMessage> events = f.messagesOf("order.statusChanged");
    // Fatal because both payloads are dereferenced below.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0].payload, OrderedJson::parse(R"({"orderId":"o1","fromStatus":"confirmed",
        "toStatus":"confirmed","version":2,"deviceId":"dev-1","employeeId":null})"));
    EXPECT_EQ(*events[1].payload, OrderedJson::parse(R"({"orderId":"o1","fromStatus":"confirmed",
        "toStatus":"preparing","version":3,"deviceId":"dev-1","employeeId":"e-1"})"));
}

// Covers each kind of line in one order, then completes it a second time to show that the stock is
// not taken again.
TEST(OrderWriteServiceStatus, CompletionTakesStockOffOncePerOrder) {
    OrderLifecycleFixture f;
    f.seedProduct("tracked", 10.0, true);
    f.seedProduct("untracked", 4.0, false);
    f.seedProduct("empty", std::nullopt, true);
    Order o = test::makeOrder("o1", OrderStatus::paymentWaiting);
    // "tracked" loses 2 pieces and 0.5 kg, the weight replacing the quantity of 1, so 10 becomes
    // 7.5. "untracked" stays at 4. "empty" has no stock value, counts from zero and ends at -1.
    // "gone" has no product row and must not stop the completion.
    o.items = {line("i1", "tracked", 2), line("i2", "tracked", 1, 0.5), line("i3", "untracked", 3),
               line("i4", "empty", 1), line("i5", "gone", 1)};
    f.seedOrder(o);

    f.changeStatus("o1", OrderStatus::completed, 1);
    EXPECT_EQ(f.stockOf("tracked"), 7.5);
    EXPECT_EQ(f.stockOf("untracked"), 4.0);
    EXPECT_EQ(f.stockOf("empty"), -1.0);
    std::vector<WsMessage> stock = f.messagesOf("stock.updated");
    ASSERT_EQ(stock.size(), 1u);
    // A product sold on two lines is named once, and products whose stock did not change are left
    // out.
    EXPECT_EQ(*stock[0].payload, OrderedJson::parse(R"({"productIds":["tracked","empty"]})"));

    // Recalled to the kitchen and completed again: the goods left the shelf only once.
    f.changeStatus("o1", OrderStatus::preparing, 2, {.recall = true});
    // Version 3 because the first completion made 2 and the recall made 3.
    f.changeStatus("o1", OrderStatus::completed, 3);
    EXPECT_EQ(f.stored("o1").status, OrderStatus::completed);
    EXPECT_EQ(f.stockOf("tracked"), 7.5);
    EXPECT_EQ(f.messagesOf("stock.updated").size(), 1u);
}

TEST(OrderWriteServiceStatus, OrderCreatedCompletedStillTakesStockOnItsFirstCompletion) {
    OrderLifecycleFixture f;
    f.seedProduct("tracked", 10.0, true);
    Order o = test::makeOrder("o1", OrderStatus::completed);
    o.items = {line("i1", "tracked", 2)};
    f.seedOrder(o);
    // Its creation event names no previous status: no completion took stock yet.
    f.run([](db::Db& c) {
        // No fromStatus is set, which is what marks this as the creation event. Its toStatus is
        // completed, yet it must not count as a completion that already took stock.
        db::OrderStatusEventsDao{}.append(
            c, db::NewOrderStatusEvent{.id = "ev-0",
                                       .orderId = "o1",
                                       .toStatus = "completed",
                                       .deviceId = "dev-1",
                                       .priority = 4,
                                       .occurredAt = DateTime::fromEpochSeconds(1),
                                       .rawJson = "{}"});
    });
    f.changeStatus("o1", OrderStatus::preparing, 1, {.recall = true});
    f.changeStatus("o1", OrderStatus::completed, 2);
    // 10 - 2: the goods are taken by this completion, the first one reached through a status
    // change.
    EXPECT_EQ(f.stockOf("tracked"), 8.0);
}

// Completing, cancelling, and moving to or from paymentWaiting are refused while another device
// holds the lock; a move between kitchen statuses is not. Completed to cancelled would be ignored
// without a lock, yet it is refused here, so the lock is looked at first. forceClose lifts the
// refusal for a completion but not for a cancellation.
TEST(OrderWriteServiceStatus, TillTransitionUnderAnotherDevicesLock) {
    struct Case {
        const char* label;
        OrderStatus from;
        OrderStatus to;
        StatusChangeOptions options;
        bool refused;
    };
    using S = OrderStatus;
    // clang-format off
    const Case cases[] = {
        {"completion", S::ready, S::completed, {}, true},
        {"cancellation", S::confirmed, S::cancelled, {}, true},
        {"bill printed", S::ready, S::paymentWaiting, {}, true},
        {"unfreeze", S::paymentWaiting, S::confirmed, {}, true},
        {"ignored move is still refused", S::completed, S::cancelled, {}, true},
        {"kitchen move", S::confirmed, S::preparing, {}, false},
        {"lock not enforced", S::ready, S::completed, {.enforceCompletionLock = false}, false},
        {"forced completion", S::ready, S::completed, {.forceClose = true}, false},
        {"force only overrides completions", S::ready, S::cancelled, {.forceClose = true}, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        f.seedOrder(test::makeOrder("o1", c.from));
        f.seedLock("o1", "dev-other", "emp-other");
        if (!c.refused) {
            EXPECT_EQ(f.changeStatus("o1", c.to, 1, c.options).order.status, c.to);
            continue;
        }
        try {
            f.changeStatus("o1", c.to, 1, c.options);
            // Not fatal, so the checks after the block still show whether the order was changed.
            ADD_FAILURE() << "not refused";
        } catch (const OrderLockHeldByOther& e) {
            EXPECT_EQ(e.deviceId(), "dev-other");
            EXPECT_EQ(e.employeeId(), "emp-other");
            // The seeded lock runs 120 seconds from the fixture's clock. Both sides are compared
            // in whole seconds.
            EXPECT_EQ(e.expiresAt().epochSeconds(), f.now().addSeconds(120).epochSeconds());
        }
        EXPECT_EQ(f.version("o1"), 1);
        EXPECT_TRUE(f.statusEvents("o1").empty());
    }
}

// A forced completion is warned about when it passes over a foreign lock or another waiter's
// order. The yopdi field shows the closing employee or "?", egasi the order's waiter or "-", and
// qulf the lock as employee@device or "-".
TEST(OrderWriteServiceStatus, ForcedCloseIsLoggedOnlyWhenItOverridesSomething) {
    struct Case {
        const char* label;
        bool foreignLock;
        std::optional<std::string> waiter;
        std::optional<std::string> employee;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {"another device's lock", true, std::nullopt, "e-1",
         "MAJBURIY YOPISH: order=o1 yopdi=e-1 qurilma=dev-1 egasi=- "
         "qulf=emp-other@dev-other (forceCloseOrders yoqilgan)"},
        {"another waiter's order", false, "w-1", std::nullopt,
         "MAJBURIY YOPISH: order=o1 yopdi=? qurilma=dev-1 egasi=w-1 qulf=- "
         "(forceCloseOrders yoqilgan)"},
        {"own order, no lock", false, "e-1", "e-1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OrderLifecycleFixture f;
        LogCapture logs("order_write_service");
        Order o = test::makeOrder("o1", OrderStatus::ready);
        o.waiterId = c.waiter;
        f.seedOrder(o);
        if (c.foreignLock) f.seedLock("o1", "dev-other", "emp-other");
        const OrderWriteResult r = f.changeStatus("o1", OrderStatus::completed, 1,
                                                  {.employeeId = c.employee, .forceClose = true});
        // The close succeeds in each case; the cases differ only in whether a warning is left.
        EXPECT_EQ(r.order.status, OrderStatus::completed);
        const std::vector<std::string> warnings =
            logs.messages(LogLevel::Warning, "MAJBURIY YOPISH: order=");
        if (c.warning) {
            // Compares the whole list, so a second warning for the same close would fail too.
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

}  // namespace
}  // namespace kelmor
