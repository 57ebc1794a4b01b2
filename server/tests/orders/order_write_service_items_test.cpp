/*
 * Tests patchItems, which replaces an order's lines with the list a terminal sends. The call needs
 * a live edit lock of the calling device and the current version, then passes guards for
 * aggregator orders, frozen orders, reductions and the amount paid. Kitchen state is carried over
 * from the stored lines rather than taken from the terminal. The tests seed an order and its lock,
 * make the call, and check the stored order, the outbox and the messages; refusals must leave the
 * version at 1.
 */
#include "local_db/src/dao/version_conflict.h"
#include "server/core/refusals.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/rest/refusal_answers.h"
#include "server/tests/orders/order_write_harness.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// An order of dev-1 that dev-1 holds the edit lock of.
void seedLockedOrder(OrderWriteHarness& h, const Order& order) {
    h.seedOrder(order);
    // The lock takes its start from the harness clock, so it stays live as long as the test does
    // not move the clock past the lease.
    h.seedLock(order.id, "dev-1");
}

// The error code of a refusal, or its detail when it has none.
std::string refusalOf(const ApiException& e) {
    // A refusal may come without extensions, so the pointer is tested before the lookup.
    const OrderedJson* ext = e.extensions();
    if (ext && ext->contains("code")) return (*ext)["code"].get<std::string>();
    return e.detail();
}

TEST(OrderWriteService, ItemPatchNeedsTheCallersLiveLock) {
    struct Case {
        const char* name;
        std::optional<std::string> holder;  // device holding the lock
        std::int64_t ageSeconds;            // how long ago it was taken (the lease is 120 s)
        const char* error;
    };
    // The ages sit on both sides of the lease: 121 s is just past the 120 s and counts as no lock
    // at all, 60 s is still live. Another device's live lock gets an error of its own.
    const std::vector<Case> cases = {
        {"no lock", std::nullopt, 0, "OrderLockRequired"},
        {"own lock expired", "dev-1", 121, "OrderLockRequired"},
        {"another device's lock", "dev-2", 0, "OrderLockHeldByOther"},
        {"own live lock", "dev-1", 60, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        h.seedOrder(makeOrder("o1", OrderStatus::draft, {orderLine("l1", 1)}));
        if (c.holder) {
            // Taking the lock with the clock set back gives it its age; the clock returns to noon
            // before the patch runs.
            h.clock.set(kOrderNoon.addSeconds(-c.ageSeconds));
            h.seedLock("o1", *c.holder, "emp-7");
            h.clock.set(kOrderNoon);
        }
        try {
            runTask(h.service.patchItems("o1", "dev-1", 1, {orderLine("l1", 2)}));
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(h.version("o1"), 2);
        } catch (const OrderLockHeldByOther& e) {
            // EXPECT_STREQ accepts a null pointer, so the row that expects a write fails here
            // instead of crashing.
            EXPECT_STREQ(c.error, "OrderLockHeldByOther");
            EXPECT_EQ(e.deviceId(), "dev-2");
            EXPECT_EQ(e.employeeId(), "emp-7");
            // This row has age 0, so the lease ends 120 s after noon. Holder and end time travel
            // with the exception so the caller can show them.
            EXPECT_EQ(e.expiresAt(), kOrderNoon.addSeconds(120));
            EXPECT_EQ(h.version("o1"), 1);
        } catch (const OrderLockRequired&) {
            EXPECT_STREQ(c.error, "OrderLockRequired");
            EXPECT_EQ(h.version("o1"), 1);
        }
    }
}

TEST(OrderWriteService, ItemPatchOfAnUnknownOrderIsAStateError) {
    OrderWriteHarness h;
    // The lock exists although the order does not; without it the call would stop at the lock
    // check and never reach the missing order.
    h.seedLock("ghost", "dev-1");
    try {
        runTask(h.service.patchItems("ghost", "dev-1", 1, {orderLine("l1", 1)}));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Order ghost not found");
    }
}

// Lines are matched by id. For a known line the fired, ready and status values come from the
// store, cut down to the new amount where needed; what the terminal claims about them does not
// count.
TEST(OrderWriteService, ItemPatchKeepsTheKitchenStateOfEachLine) {
    OrderWriteHarness h;
    const DateTime firedAt = kOrderNoon.addSeconds(-300);
    seedLockedOrder(h, makeOrder("o1", OrderStatus::draft,
                                 {orderLine("cooked", 3,
                                            [&](OrderItem& i) {
                                                // Three ordered, three fired, two ready: enough to
                                                // see both counts cut when the quantity drops to 1.
                                                i.firedQuantity = 3;
                                                i.readyQuantity = 2;
                                                i.itemStatus = "COOKING";
                                                i.createdAt = firedAt;
                                                i.orderedQuantity = 3;
                                            }),
                                  orderLine("waiting", 2),
                                  orderLine("weighed", 1,
                                            [](OrderItem& i) {
                                                // Fired by count with no fired weight recorded, so
                                                // the whole 1.2 counts as fired.
                                                i.weight = 1.2;
                                                i.firedQuantity = 1;
                                            }),
                                  orderLine("scale", 1,
                                            [](OrderItem& i) {
                                                // Went to the kitchen before it was on the scale, so
                                                // there is no weight yet to compare with.
                                                i.pendingWeigh = true;
                                                i.firedQuantity = 1;
                                            }),
                                  orderLine("gone", 1)}));

    const auto result = runTask(h.service.patchItems(
        "o1", "dev-1", 1,
        {
            // Lowered below what was fired; the terminal also claims more fired and ready.
            orderLine("cooked", 1,
                      [](OrderItem& i) {
                          // False claims: 9 fired and 9 ready for a quantity of 1, and a status
                          // behind the kitchen's.
                          i.firedQuantity = 9;
                          i.readyQuantity = 9;
                          i.itemStatus = "PENDING";
                      }),
            // Never fired: a raised firedQuantity from the terminal is ignored.
            orderLine("waiting", 4, [](OrderItem& i) { i.firedQuantity = 4; }),
            orderLine("weighed", 1, [](OrderItem& i) { i.weight = 0.8; }),
            orderLine("scale", 1, [](OrderItem& i) { i.weight = 2.5; }),
            orderLine("new", 2,
                      [](OrderItem& i) {
                          // A line the store does not know cannot have been fired, whatever the
                          // terminal says.
                          i.firedQuantity = 2;
                          i.weight = 0.5;
                      }),
        }));

    const auto& items = result.order.items;
    // "gone" was not sent and is dropped, "new" is added, and the result follows the order of the
    // incoming list.
    ASSERT_EQ(items.size(), 5u);
    // The stored 3 fired are cut to the new quantity 1, not raised to the claimed 9.
    EXPECT_EQ(items[0].firedQuantity, 1);
    // Likewise 2 ready become 1, since no more can be ready than the line holds.
    EXPECT_EQ(items[0].readyQuantity, 1);
    EXPECT_EQ(items[0].itemStatus, "COOKING");
    // The terminal's line did not set this time; it comes from the stored line.
    EXPECT_EQ(items[0].createdAt, firedAt);
    // Stays at 3 although the quantity is now 1: the original amount is kept as a record.
    EXPECT_EQ(items[0].orderedQuantity, 3);
    EXPECT_EQ(items[1].firedQuantity, 0);
    EXPECT_EQ(items[1].readyQuantity, 0);
    EXPECT_EQ(items[2].firedWeight, 0.8);  // all of the old 1.2 was fired; lowered with it
    EXPECT_EQ(items[3].firedWeight, 2.5);  // fired before it was weighed
    EXPECT_EQ(items[4].id, "new");
    // The claimed 2 are reset to 0, and the fired weight below starts at 0.0 despite the weight of
    // 0.5.
    EXPECT_EQ(items[4].firedQuantity, 0);
    EXPECT_EQ(items[4].firedWeight, 0.0);
    EXPECT_EQ(h.order("o1")->items, items);
}

// Removing or lowering a line needs orders.orders.edit, and going below what was fired needs
// orders.orders.delete. Raising and adding need neither.
TEST(OrderWriteService, ItemPatchReductionsNeedTheAuthorizersPermission) {
    // Builds a modifier for orderLine; n is captured by copy because the returned lambda outlives
    // the call.
    const auto fired = [](std::int64_t n) { return [n](OrderItem& i) { i.firedQuantity = n; }; };
    struct Case {
        const char* name;
        OrderStatus status;
        std::vector<OrderItem> stored;
        std::vector<OrderItem> incoming;
        std::optional<std::string> authorizer;  // "editor", "deleter", "nobody", "ghost"
        const char* refusal;                    // the 403 detail, or nullptr when written
    };
    const std::vector<OrderItem> unfired = {orderLine("a", 2), orderLine("b", 1)};
    // With 3 ordered and 2 fired, lowering "a" to 2 takes only unfired pieces and needs edit,
    // while lowering it to 1 takes back a fired piece and needs delete.
    const std::vector<OrderItem> firedTwo = {orderLine("a", 3, fired(2)), orderLine("b", 1)};
    const std::vector<OrderItem> withoutB = {orderLine("a", 2)};
    const std::vector<Case> cases = {
        {"raising and adding need nothing",
         OrderStatus::confirmed,
         unfired,
         {orderLine("a", 5), orderLine("b", 1), orderLine("c", 1)},
         std::nullopt,
         nullptr},
        {"removing an unfired line without authorizer", OrderStatus::confirmed, unfired, withoutB,
         std::nullopt, "Authorization required for this change: orders.orders.edit"},
        {"removing an unfired line by an editor", OrderStatus::confirmed, unfired, withoutB,
         "editor", nullptr},
        {"delete covers edit", OrderStatus::confirmed, unfired, withoutB, "deleter", nullptr},
        {"lowering a fired line but not below fired",
         OrderStatus::preparing,
         firedTwo,
         {orderLine("a", 2, fired(2)), orderLine("b", 1)},
         "editor",
         nullptr},
        {"lowering below fired by an editor",
         OrderStatus::preparing,
         firedTwo,
         {orderLine("a", 1), orderLine("b", 1)},
         "editor",
         "Missing permission: orders.orders.delete"},
        {"lowering below fired by a deleter",
         OrderStatus::preparing,
         firedTwo,
         {orderLine("a", 1), orderLine("b", 1)},
         "deleter",
         nullptr},
        {"an employee without permissions", OrderStatus::confirmed, unfired, withoutB, "nobody",
         "Missing permission: orders.orders.edit"},
        {"an unknown authorizer", OrderStatus::confirmed, unfired, withoutB, "ghost",
         "Authorizing employee not found: ghost"},
        {"a deactivated authorizer", OrderStatus::confirmed, unfired, withoutB, "retired",
         "Authorizing employee not found: retired"},
        {"drafts need no permission",
         OrderStatus::draft,
         firedTwo,
         {orderLine("b", 1)},
         std::nullopt,
         nullptr},
        {"weighing a pending line is no reduction",
         OrderStatus::confirmed,
         {orderLine("w", 1,
                    [](OrderItem& i) {
                        // The quantity goes from 1 to 0 in this row, yet it is no reduction: a
                        // weight of 0.4 takes the place of the pending count.
                        i.pendingWeigh = true;
                        i.quantity = 1;
                    })},
         {orderLine("w", 0, [](OrderItem& i) { i.weight = 0.4; })},
         std::nullopt,
         nullptr},
        {"a lighter weighed line needs edit",
         OrderStatus::confirmed,
         {orderLine("w", 1, [](OrderItem& i) { i.weight = 1.0; })},
         {orderLine("w", 1, [](OrderItem& i) { i.weight = 0.5; })},
         std::nullopt,
         "Authorization required for this change: orders.orders.edit"},
        {"a weighed line below its fired weight needs delete",
         OrderStatus::confirmed,
         {orderLine("w", 1,
                    [](OrderItem& i) {
                        // 0.8 of the 1.0 was fired. The new 0.5 lies below that, so edit is not
                        // enough, just as with fired pieces.
                        i.weight = 1.0;
                        i.firedWeight = 0.8;
                    })},
         {orderLine("w", 1, [](OrderItem& i) { i.weight = 0.5; })},
         "editor",
         "Missing permission: orders.orders.delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        h.seedUser("editor", {"orders.orders.edit"});
        // Holds delete alone, which is how the "delete covers edit" row proves that edit is
        // implied.
        h.seedUser("deleter", {"orders.orders.delete"});
        h.seedUser("nobody", {});
        // Has the strongest permission but is inactive, and is answered exactly like an id that
        // does not exist.
        h.seedUser("retired", {"orders.orders.delete"}, /*active=*/false);
        seedLockedOrder(h, makeOrder("o1", c.status, c.stored));
        // The employee making the change holds delete in every row, yet rows without an authorizer
        // are still refused: the permission is looked up for the authorizer, not for this
        // employee.
        ItemsPatchOptions options{.employeeId = "deleter", .authorizedByEmployeeId = c.authorizer};
        try {
            runTask(h.service.patchItems("o1", "dev-1", 1, c.incoming, options));
            EXPECT_EQ(c.refusal, nullptr);
            EXPECT_EQ(h.version("o1"), 2);
        } catch (const Refusal&) {
            const ApiException e = *refusalAnswer(std::current_exception());
            ASSERT_NE(c.refusal, nullptr) << e.detail();
            EXPECT_EQ(e.status(), 403);
            // The detail text is compared in full, since it tells a missing authorizer, an unknown
            // one and a missing permission apart under the same 403.
            EXPECT_EQ(e.detail(), c.refusal);
            EXPECT_EQ(h.version("o1"), 1);
        }
    }
}

// Rows that break several rules at once show which guard speaks first: aggregator, then frozen,
// then below paid.
TEST(OrderWriteService, ItemPatchGuardsRunInTheirOrder) {
    // Rows raise this line from 2 to 3 or leave its quantity alone, so no authorization is needed
    // and a 403 cannot hide the guard under test.
    const std::vector<OrderItem> stored = {
        orderLine("a", 2, [](OrderItem& i) { i.firedQuantity = 1; })};
    struct Case {
        const char* name;
        OrderStatus status;
        OrderSource source;
        std::vector<OrderItem> incoming;
        // When empty, the stored total of 120.0 is measured against the payments: 120.5 paid is
        // then refused.
        std::optional<double> total;
        double paid;
        const char* refusal;  // code of the 409, or nullptr when written
    };
    // The first row is an aggregator order that is also frozen, with a total of 10.0 against 100.0
    // paid. The comparison with the paid amount has a small tolerance: 99.9995 against 100.0
    // passes, 99.998 does not. On a frozen order, a claimed change of firedQuantity alone is not
    // an edit and gets through.
    const std::vector<Case> cases = {
        {"aggregator before frozen",
         OrderStatus::paymentWaiting,
         OrderSource::uzumTezkor,
         {orderLine("a", 3)},
         10.0,
         100.0,
         "order_aggregator_readonly"},
        {"yandex is an aggregator",
         OrderStatus::confirmed,
         OrderSource::yandexEats,
         {orderLine("a", 3)},
         std::nullopt,
         0.0,
         "order_aggregator_readonly"},
        {"telegram may be edited",
         OrderStatus::confirmed,
         OrderSource::telegram,
         {orderLine("a", 3)},
         std::nullopt,
         0.0,
         nullptr},
        {"frozen: a quantity change",
         OrderStatus::paymentWaiting,
         OrderSource::own,
         {orderLine("a", 3)},
         10.0,
         100.0,
         "order_frozen"},
        {"frozen: only the fired amount moves",
         OrderStatus::paymentWaiting,
         OrderSource::own,
         {orderLine("a", 2, [](OrderItem& i) { i.firedQuantity = 2; })},
         std::nullopt,
         0.0,
         nullptr},
        {"below paid",
         OrderStatus::confirmed,
         OrderSource::own,
         {orderLine("a", 3)},
         99.998,
         100.0,
         "order_below_paid"},
        {"within a tenth of a tiyin of paid",
         OrderStatus::confirmed,
         OrderSource::own,
         {orderLine("a", 3)},
         99.9995,
         100.0,
         nullptr},
        {"the stored total when none is sent",
         OrderStatus::confirmed,
         OrderSource::own,
         {orderLine("a", 3)},
         std::nullopt,
         120.5,
         "order_below_paid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        seedLockedOrder(h, makeOrder("o1", c.status, stored, [&](Order& o) {
                            o.source = c.source;
                            // Set on the stored order so that rows without a total of their own
                            // have something to fall back on.
                            o.total = 120.0;
                        }));
        if (c.paid > 0) h.seedPayment("o1", c.paid);
        try {
            runTask(h.service.patchItems("o1", "dev-1", 1, c.incoming, {.total = c.total}));
            EXPECT_EQ(c.refusal, nullptr);
        } catch (const Refusal&) {
            const ApiException e = *refusalAnswer(std::current_exception());
            ASSERT_NE(c.refusal, nullptr) << e.detail();
            EXPECT_EQ(e.status(), 409);
            EXPECT_EQ(refusalOf(e), c.refusal);
            EXPECT_EQ(h.version("o1"), 1);
        }
    }
}

// Follows one edit with all its options through the order, the queued payload and the message.
TEST(OrderWriteService, ItemPatchQueuesTheNewOrderAndAnnouncesIt) {
    OrderWriteHarness h;
    seedLockedOrder(h, makeOrder("o1", OrderStatus::confirmed, {orderLine("a", 1)},
                                 [](Order& o) { o.note = "old note"; }));
    // The quotes inside the reason make the text comparison below cover escaping as well.
    const auto result = runTask(h.service.patchItems("o1", "dev-1", 1, {orderLine("a", 2)},
                                                     {.employeeId = "emp-1",
                                                      .cancellationReason = "guest said \"no\"",
                                                      .notes = "no onions",
                                                      .subtotal = 20.0,
                                                      .discountAmount = 2.0,
                                                      .discountPercent = 10.0,
                                                      .total = 18.0,
                                                      .idempotencyKey = "idem-9"}));
    EXPECT_EQ(result.version, 2);
    EXPECT_EQ(result.order.note, "no onions");
    // Only the amount is kept on the order; the percentage and the reason travel in the queued
    // payload.
    EXPECT_EQ(result.order.discount, 2.0);
    EXPECT_EQ(result.order.total, 18.0);
    EXPECT_EQ(result.order.tax, 0.0);
    EXPECT_EQ(result.order.status, OrderStatus::confirmed);
    EXPECT_EQ(*h.order("o1"), result.order);

    const auto outbox = h.outbox();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].entityType, "order_items");
    EXPECT_EQ(outbox[0].operation, "patch");
    EXPECT_EQ(outbox[0].idempotencyKey, "idem-9");
    EXPECT_EQ(outbox[0].dependencyType, "order");
    EXPECT_EQ(outbox[0].dependencyId, "o1");
    // The very text encoding the payload gives: the cloud may compare texts.
    EXPECT_EQ(outbox[0].payload, (OrderedJson{{"order", result.order.toJson()},
                                              {"discountPercent", 10.0},
                                              {"cancellationReason", "guest said \"no\""}})
                                     .dump());
    // The edit leaves the status alone, so it adds nothing to the status history.
    EXPECT_TRUE(h.statusEvents("o1").empty());

    const auto announced = h.messagesOf("order.itemsChanged");
    ASSERT_EQ(announced.size(), 1u);
    // Terminals get neither the discount percentage nor the cancellation reason; those go out with
    // the queued payload only.
    EXPECT_EQ(*announced[0].payload, (OrderedJson{{"orderId", "o1"},
                                                  {"order", result.order.toJson()},
                                                  {"version", 2},
                                                  {"deviceId", "dev-1"},
                                                  {"employeeId", "emp-1"}}));
}

// Other terminals still hear of a draft's change, but nothing is queued for it.
TEST(OrderWriteService, ItemPatchOfADraftStaysLocal) {
    OrderWriteHarness h;
    seedLockedOrder(h, makeOrder("o1", OrderStatus::draft, {orderLine("a", 1)}));
    runTask(h.service.patchItems("o1", "dev-1", 1, {orderLine("a", 2)}));
    EXPECT_TRUE(h.outbox().empty());
    EXPECT_EQ(h.messagesOf("order.itemsChanged").size(), 1u);
}

TEST(OrderWriteService, ItemPatchFromAStaleVersionChangesNothing) {
    OrderWriteHarness h;
    seedLockedOrder(h, makeOrder("o1", OrderStatus::confirmed, {orderLine("a", 1)}));
    // Moves the order to version 2, so the next call, which still names version 1, is stale.
    runTask(h.service.patchItems("o1", "dev-1", 1, {orderLine("a", 2)}));
    EXPECT_THROW(runTask(h.service.patchItems("o1", "dev-1", 1, {orderLine("a", 5)})),
                 db::VersionConflict);
    // The quantity of the first edit stands, and the single entry and message counted below are
    // also its own.
    EXPECT_EQ(h.order("o1")->items[0].quantity, 2);
    EXPECT_EQ(h.outbox().size(), 1u);
    EXPECT_EQ(h.messagesOf("order.itemsChanged").size(), 1u);
}

}  // namespace
}  // namespace kelmor::test
