/*
 * Runs the single-field patches of OrderWriteService against a fresh harness and compares what
 * each one leaves behind: the returned order, the stored order, the outbox and the announced
 * messages. The shared Patch lambdas fix the value to write and targetOf supplies id, device,
 * employee, key and expected version, so a table row names a field and the loop makes the call. A
 * patch reports refusal by throwing; where status or code matters, refusalAnswer turns the caught
 * exception into the ApiException a client would see.
 */
#include "local_db/src/dao/version_conflict.h"
#include "server/core/refusals.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/rest/refusal_answers.h"
#include "server/tests/orders/order_write_harness.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelmor::test {
namespace {

using Patch = std::function<QCoro::Task<OrderWriteResult>(OrderWriteService&, FieldPatchTarget)>;

// Version 1 is what a freshly seeded order carries, so the default passes the version check and
// one successful write yields 2. Pass another number to provoke a conflict.
FieldPatchTarget targetOf(const std::string& orderId, std::int64_t version = 1) {
    return {.orderId = orderId,
            .deviceId = "dev-1",
            .expectedVersion = version,
            .employeeId = "emp-1",
            .idempotencyKey = "idem-1"};
}

// These lambdas only create the task; runTask drives it inside the test. The values they write are
// repeated in the expected keys and checks of the tables below, so change them together.
const Patch guests = [](OrderWriteService& s, FieldPatchTarget t) {
    return s.patchGuests(std::move(t), 6);
};
const Patch label = [](OrderWriteService& s, FieldPatchTarget t) {
    return s.patchLabel(std::move(t), "VIP");
};
const Patch notes = [](OrderWriteService& s, FieldPatchTarget t) {
    return s.patchNotes(std::move(t), "birthday");
};
const Patch waiter = [](OrderWriteService& s, FieldPatchTarget t) {
    return s.patchWaiter(std::move(t), "w-2");
};
// Phone and address are left unset on purpose: the tests use that to see that a new customer wipes
// the contact details of the previous one.
const Patch customer = [](OrderWriteService& s, FieldPatchTarget t) {
    return s.patchCustomer(std::move(t), {.customerId = "c-1", .customerName = "Dilnoza"});
};
// Sends no total, so the order's total has to survive the move.
const Patch table = [](OrderWriteService& s, FieldPatchTarget t) {
    return s.patchTable(std::move(t), {.tableId = "t-9"});
};

// Guests and label are closed once an order is completed or cancelled, while notes, waiter,
// customer and table can still be written.
TEST(OrderWriteService, FieldPatchesOfAnEndedOrder) {
    struct Case {
        const char* name;
        Patch patch;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"guests", guests, true},  {"label", label, true},        {"notes", notes, false},
        {"waiter", waiter, false}, {"customer", customer, false}, {"table", table, false},
    };
    for (const OrderStatus status : {OrderStatus::completed, OrderStatus::cancelled}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::string(enumName(status)));
            // A new harness per combination keeps the expected versions at 1 and 2.
            OrderWriteHarness h;
            h.seedOrder(makeOrder("o1", status));
            // The row's flag is checked on both paths: getting past runTask means written, the
            // terminal-state exception means refused. An exception of another type leaves the loop
            // and fails the test.
            try {
                const auto result = runTask(c.patch(h.service, targetOf("o1")));
                EXPECT_FALSE(c.refused);
                EXPECT_EQ(result.version, 2);
            } catch (const OrderTerminalStateException&) {
                EXPECT_TRUE(c.refused);
                // A refusal must come before the write: version still 1 and nothing queued.
                EXPECT_EQ(h.version("o1"), 1);
                EXPECT_TRUE(h.outbox().empty());
            }
        }
    }
}

// One row per field, with a single successful write traced through the result, the store, the
// outbox and the message.
TEST(OrderWriteService, FieldPatchWritesTheFieldQueuesItAndAnnouncesTheChange) {
    struct Case {
        const char* name;
        Patch patch;
        const char* entity;
        OrderedJson keys;  // after "orderId"
        std::function<void(const Order&)> check;
    };
    const std::vector<Case> cases = {
        {"guests",
         guests,
         "order_guests",
         {{"guestCount", 6}},
         [](const Order& o) { EXPECT_EQ(o.guestCount, 6); }},
        {"label",
         label,
         "order_label",
         {{"label", "VIP"}},
         [](const Order& o) { EXPECT_EQ(o.label, "VIP"); }},
        {"cleared label",
         [](OrderWriteService& s, FieldPatchTarget t) {
             // Clearing is not the same as leaving out: the payload keeps the "label" key with an
             // explicit null.
             return s.patchLabel(std::move(t), std::nullopt);
         },
         "order_label",
         {{"label", nullptr}},
         [](const Order& o) { EXPECT_EQ(o.label, std::nullopt); }},
        {"notes",
         notes,
         "order_notes",
         {{"notes", "birthday"}},
         [](const Order& o) { EXPECT_EQ(o.note, "birthday"); }},
        {"waiter",
         waiter,
         "order_waiter",
         {{"waiterId", "w-2"}},
         [](const Order& o) { EXPECT_EQ(o.waiterId, "w-2"); }},
        {"customer",
         customer,
         "order_customer",
         {{"customerId", "c-1"}},
         [](const Order& o) {
             EXPECT_EQ(o.customerId, "c-1");
             EXPECT_EQ(o.customerName, "Dilnoza");
             // The seeded order had a phone and an address; they belong to the old customer and go
             // with it.
             EXPECT_EQ(o.customerPhone, std::nullopt);
             EXPECT_EQ(o.customerAddress, std::nullopt);
         }},
        {"customer without an id clears the contact details",
         [](OrderWriteService& s, FieldPatchTarget t) {
             // Without a customerId the other three values are dropped even though they are sent,
             // and the payload carries just the null id.
             return s.patchCustomer(std::move(t), {.customerName = "Ignored",
                                                   .customerPhone = "+998 90",
                                                   .customerAddress = "Chilonzor"});
         },
         "order_customer",
         {{"customerId", nullptr}},
         [](const Order& o) {
             EXPECT_EQ(o.customerId, std::nullopt);
             EXPECT_EQ(o.customerName, std::nullopt);
             EXPECT_EQ(o.customerPhone, std::nullopt);
             EXPECT_EQ(o.customerAddress, std::nullopt);
         }},
        {"table on a takeaway order",
         table,
         "order_table",
         {{"tableId", "t-9"}, {"orderType", "DINE_IN"}},
         [](const Order& o) {
             // Giving a takeaway order a table also makes it dine-in, so this payload has a second
             // key, orderType.
             EXPECT_EQ(o.tableId, "t-9");
             EXPECT_EQ(o.orderType, OrderType::dineIn);
             EXPECT_EQ(o.total, 50.0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        // A time other than noon lets updatedAt show that the write took its time from the clock.
        h.clock.set(kOrderNoon.addSeconds(60));
        // The order starts with values that no row writes, so a field wrongly kept or wrongly
        // cleared shows up in the checks.
        h.seedOrder(makeOrder("o1", OrderStatus::confirmed, {orderLine("a", 1)}, [](Order& o) {
            o.orderType = OrderType::takeaway;
            o.label = "old";
            o.customerId = "c-0";
            o.customerName = "Old name";
            o.customerPhone = "+998 91";
            o.customerAddress = "Yunusobod";
            o.total = 50.0;
        }));
        const auto result = runTask(c.patch(h.service, targetOf("o1")));
        EXPECT_EQ(result.version, 2);
        EXPECT_EQ(result.order.updatedAt, kOrderNoon.addSeconds(60));
        EXPECT_EQ(result.order.items, h.order("o1")->items);
        EXPECT_EQ(result.order.status, OrderStatus::confirmed);
        c.check(result.order);
        // Compares whole orders, so a field that is returned but not stored, or the reverse, fails
        // as well.
        EXPECT_EQ(*h.order("o1"), result.order);

        const auto outbox = h.outbox();
        // Must be an ASSERT: the lines below index the first entry.
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_EQ(outbox[0].entityType, c.entity);
        EXPECT_EQ(outbox[0].operation, "patch");
        EXPECT_EQ(outbox[0].entityId, "o1");
        EXPECT_EQ(outbox[0].idempotencyKey, "idem-1");
        EXPECT_EQ(outbox[0].dependencyType, "order");
        EXPECT_EQ(outbox[0].dependencyId, "o1");
        OrderedJson payload = {{"orderId", "o1"}};
        // Adds the row's keys behind orderId; for the table row this gives orderId, tableId,
        // orderType.
        payload.update(c.keys);
        EXPECT_EQ(payloadOf(outbox[0]), payload);

        const auto announced = h.messagesOf("order.updated");
        ASSERT_EQ(announced.size(), 1u);
        // The message carries the full order, and "change" repeats the outbox entity type to tell
        // listeners which field moved.
        EXPECT_EQ(*announced[0].payload, (OrderedJson{{"orderId", "o1"},
                                                      {"order", result.order.toJson()},
                                                      {"version", 2},
                                                      {"deviceId", "dev-1"},
                                                      {"employeeId", "emp-1"},
                                                      {"change", c.entity}}));
    }
}

TEST(OrderWriteService, FieldPatchRefusals) {
    struct Case {
        const char* name;
        // Applied on top of a confirmed order with total 50.0; an empty function leaves that order
        // as it is.
        std::function<void(Order&)> order;
        double paid;
        Patch patch;
        const char* refusal;  // code of the 409, or nullptr when written
    };
    const std::vector<Case> cases = {
        {"a frozen order refuses every field",
         [](Order& o) { o.status = OrderStatus::paymentWaiting; }, 0.0, notes, "order_frozen"},
        {"an aggregator order", [](Order& o) { o.source = OrderSource::uzumTezkor; }, 0.0, notes,
         "order_aggregator_readonly"},
        {"a table move that lowers the total below paid",
         {},
         50.0,
         [](OrderWriteService& s, FieldPatchTarget t) {
             // 40.0 would fall below the 50.0 already paid, so the move is refused.
             return s.patchTable(std::move(t), {.tableId = "t-2", .total = 40.0});
         },
         "order_below_paid"},
        {"a table move that keeps the total covered",
         {},
         50.0,
         [](OrderWriteService& s, FieldPatchTarget t) {
             // 55.0 still covers the 50.0 paid, so the move is written.
             return s.patchTable(std::move(t),
                                 {.tableId = "t-2", .serviceCharge = 5.0, .total = 55.0});
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        h.seedOrder(makeOrder("o1", OrderStatus::confirmed, {}, [&](Order& o) {
            o.total = 50.0;
            // Calling an empty std::function throws, hence the test for rows that pass {}.
            if (c.order) c.order(o);
        }));
        if (c.paid > 0) h.seedPayment("o1", c.paid);
        try {
            runTask(c.patch(h.service, targetOf("o1")));
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const Refusal&) {
            // std::current_exception gives the refusal only while the handler is running, so the
            // conversion has to happen here.
            const ApiException e = *refusalAnswer(std::current_exception());
            // Stops a row that expected a write before its null code is compared, and prints why
            // it was refused.
            ASSERT_NE(c.refusal, nullptr) << e.detail();
            EXPECT_EQ(e.status(), 409);
            EXPECT_EQ((*e.extensions())["code"], c.refusal);
            EXPECT_EQ(h.version("o1"), 1);
            EXPECT_TRUE(h.outbox().empty());
            EXPECT_TRUE(h.messagesOf("order.updated").empty());
        }
    }
}

// A draft is stored and announced to the terminals, but its change is not queued.
TEST(OrderWriteService, FieldPatchOfADraftIsWrittenWithoutOutboxEntry) {
    OrderWriteHarness h;
    h.seedOrder(makeOrder("o1", OrderStatus::draft));
    const auto result = runTask(h.service.patchGuests(targetOf("o1"), 3));
    EXPECT_EQ(result.order.guestCount, 3);
    EXPECT_TRUE(h.outbox().empty());
    EXPECT_EQ(h.messagesOf("order.updated").size(), 1u);
}

TEST(OrderWriteService, FieldPatchChecksOwnershipVersionAndExistence) {
    OrderWriteHarness h;
    // An employee without permissions, who is also not the waiter of the order seeded next.
    h.seedUser("emp-1", {});
    h.seedOrder(makeOrder("o1", OrderStatus::confirmed, {}, [](Order& o) { o.waiterId = "w-1"; }));
    try {
        runTask(h.service.patchNotes(targetOf("o1"), "x"));
        // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL();
    } catch (const Refusal&) {
        EXPECT_EQ(refusalAnswer(std::current_exception())->status(), 403);
    }
    // Both the employee and version 7 are wrong here; NotPermitted shows that ownership is checked
    // before the version.
    EXPECT_THROW(runTask(h.service.patchNotes(targetOf("o1", 7), "x")), NotPermitted);
    FieldPatchTarget byWaiter = targetOf("o1", 7);
    // The order's own waiter passes the ownership check, so the stale version is what surfaces
    // now.
    byWaiter.employeeId = "w-1";
    EXPECT_THROW(runTask(h.service.patchNotes(byWaiter, "x")), db::VersionConflict);
    try {
        runTask(h.service.patchNotes(targetOf("nope"), "x"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Order nope not found");
    }
    // None of the failed attempts may have touched the order.
    EXPECT_EQ(h.version("o1"), 1);
}

}  // namespace
}  // namespace kelmor::test
