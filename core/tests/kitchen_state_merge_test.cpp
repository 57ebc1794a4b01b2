/*
 * Checks how kitchen progress survives when an order's lines are replaced by a newer set.
 * mergeKitchenState takes the incoming lines and the stored ones, pairs them by id and returns the
 * incoming lines with progress taken from storage, lowered where the new quantity or weight is
 * smaller. Progress claimed by an incoming line is not believed. A second function, awaitsWeight,
 * is tested apart from the merge. The tests build their lines with a small helper that fills the
 * common fields and lets a callback set the rest.
 */
#include "core/rules/kitchen_state_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

// The callback runs after the common fields are filled, so it can override them. The default is an
// empty std::function, which would throw std::bad_function_call if called, hence the test before
// the call.
OrderItem line(const std::string& id, std::int64_t quantity,
               const std::function<void(OrderItem&)>& change = {}) {
    OrderItem item;
    item.id = id;
    item.productId = "p-" + id;
    item.quantity = quantity;
    if (change) change(item);
    return item;
}

TEST(KitchenStateMerge, AwaitsWeightOnlyWhilePendingWithoutWeight) {
    struct Case {
        const char* name;
        bool pendingWeigh;
        std::optional<double> weight;
        bool awaits;
    };
    // A weight of zero counts as no weight: a pending line at 0.0 still awaits weighing, while one
    // at 0.4 does not.
    const Case cases[] = {
        {"pending, no weight", true, std::nullopt, true},
        {"pending, zero weight", true, 0.0, true},
        {"pending, weighed", true, 0.4, false},
        {"not pending", false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(awaitsWeight(line("a", 1,
                                    [&](OrderItem& i) {
                                        i.pendingWeigh = c.pendingWeigh;
                                        i.weight = c.weight;
                                    })),
                  c.awaits);
    }
}

TEST(KitchenStateMerge, KitchenStateIsLoweredNeverRaised) {
    const DateTime stamp = DateTime::fromEpochSeconds(1'000);
    // One incoming line, at most one stored line, and the kitchen fields expected after the merge.
    struct Case {
        const char* name;
        std::optional<OrderItem> stored;  // none: a new line
        OrderItem incoming;
        std::int64_t fired;
        std::int64_t ready;
        std::optional<double> firedWeight;
        // The incoming value is used when present, so 1 beats a stored 2; when it is absent the
        // stored value is kept, as in the case that raises the quantity.
        std::optional<std::int64_t> orderedQuantity;
        std::optional<std::string> itemStatus;
        std::optional<DateTime> createdAt;
    };
    const Case cases[] = {
        {"new line: nothing of it was fired or is ready", std::nullopt,
         line("a", 3,
              [](OrderItem& i) {
                  // With no stored line to confirm them, the claimed 3 fired and 2 ready both come
                  // out as 0.
                  i.firedQuantity = 3;
                  i.readyQuantity = 2;
              }),
         0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"more units keep what was fired",
         line("a", 2,
              [&](OrderItem& i) {
                  // Going from 2 units to 5 leaves 2 fired and 1 ready, although the incoming line
                  // says 0 fired. Status and creation time are absent from the incoming line and
                  // come from the stored one.
                  i.firedQuantity = 2;
                  i.readyQuantity = 1;
                  i.itemStatus = "COOKING";
                  i.createdAt = stamp;
                  i.orderedQuantity = 2;
              }),
         line("a", 5, [](OrderItem& i) { i.firedQuantity = 0; }), 2, 1, std::nullopt, 2, "COOKING",
         stamp},
        {"fewer units lower fired and ready",
         line("a", 4,
              [](OrderItem& i) {
                  // Both counts are capped by the new quantity: min(4, 1) = 1 fired and min(3, 1)
                  // = 1 ready.
                  i.firedQuantity = 4;
                  i.readyQuantity = 3;
              }),
         line("a", 1), 1, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"the terminal's own ordered quantity wins",
         line("a", 2, [](OrderItem& i) { i.orderedQuantity = 2; }),
         line("a", 2, [](OrderItem& i) { i.orderedQuantity = 1; }), 0, 0, std::nullopt, 1,
         std::nullopt, std::nullopt},
        {"weighed line: fired weight at most the new weight",
         line("a", 1,
              [](OrderItem& i) {
                  // The fired weight cannot exceed the new weight, so 1.5 drops to 0.5.
                  i.weight = 1.5;
                  i.firedQuantity = 1;
                  i.firedWeight = 1.5;
              }),
         line("a", 1, [](OrderItem& i) { i.weight = 0.5; }), 1, 0, 0.5, std::nullopt, std::nullopt,
         std::nullopt},
        {"weighed line: more weight keeps the fired weight",
         line("a", 1,
              [](OrderItem& i) {
                  // The new weight of 2.0 is above the 0.8 already fired, so 0.8 stays and the
                  // rest remains unfired.
                  i.weight = 1.0;
                  i.firedQuantity = 1;
                  i.firedWeight = 0.8;
              }),
         line("a", 1, [](OrderItem& i) { i.weight = 2.0; }), 1, 0, 0.8, std::nullopt, std::nullopt,
         std::nullopt},
        {"fired before it was weighed: all of the weight went",
         line("a", 1,
              [](OrderItem& i) {
                  // The stored line was fired with no weight known, so no fired weight exists to
                  // carry over. Once 0.7 arrives, all of it counts as fired.
                  i.pendingWeigh = true;
                  i.firedQuantity = 1;
              }),
         line("a", 1,
              [](OrderItem& i) {
                  i.pendingWeigh = true;
                  i.weight = 0.7;
              }),
         1, 0, 0.7, std::nullopt, std::nullopt, std::nullopt},
        {"weighed before any fire: nothing fired",
         line("a", 1, [](OrderItem& i) { i.pendingWeigh = true; }),
         line("a", 1,
              [](OrderItem& i) {
                  // The stored line has no fired units, so the incoming fired weight of 0.7 is
                  // dropped. The result is 0.0 and not an absent value.
                  i.pendingWeigh = true;
                  i.weight = 0.7;
                  i.firedWeight = 0.7;
              }),
         0, 0, 0.0, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OrderItem> stored;
        if (c.stored) stored.push_back(*c.stored);
        const std::vector<OrderItem> merged = mergeKitchenState({c.incoming}, stored);
        // Fatal on a wrong size, because the next statement reads element 0.
        ASSERT_EQ(merged.size(), 1u);
        const OrderItem& m = merged[0];
        EXPECT_EQ(m.quantity, c.incoming.quantity);
        EXPECT_EQ(m.firedQuantity, c.fired);
        EXPECT_EQ(m.readyQuantity, c.ready);
        EXPECT_EQ(m.firedWeight, c.firedWeight);
        EXPECT_EQ(m.orderedQuantity, c.orderedQuantity);
        EXPECT_EQ(m.itemStatus, c.itemStatus);
        EXPECT_EQ(m.createdAt, c.createdAt);
    }
}

TEST(KitchenStateMerge, LinesKeepTheIncomingOrderAndMatchById) {
    const std::vector<OrderItem> stored = {
        line("a", 2, [](OrderItem& i) { i.firedQuantity = 2; }),
        line("b", 3, [](OrderItem& i) { i.firedQuantity = 1; }),
    };
    // The order differs from the stored one on purpose. Pairing by position would give the new
    // line c one fired unit, min(2, 1), and leave a with none.
    const std::vector<OrderItem> merged =
        mergeKitchenState({line("c", 1), line("b", 3), line("a", 2)}, stored);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].id, "c");
    EXPECT_EQ(merged[0].firedQuantity, 0);
    EXPECT_EQ(merged[1].id, "b");
    EXPECT_EQ(merged[1].firedQuantity, 1);
    EXPECT_EQ(merged[2].id, "a");
    EXPECT_EQ(merged[2].firedQuantity, 2);
}

}  // namespace
}  // namespace kelmor
