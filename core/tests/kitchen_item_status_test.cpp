/*
 * Checks the rules for the kitchen state of an order line: cleaning up a stored status, the status
 * and stamp after a fire, whether a line counts as fired, and the event that reports a status.
 * Unknown or absent statuses become PENDING throughout, and the fire rules read the stored status
 * in the same forgiving way. Status and stamp come from two separate functions, so the table for
 * firing checks them side by side on the same input.
 */
#include "core/rules/kitchen_item_status.h"

#include "core/utils/json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelmor {
namespace {

TEST(KitchenItemStatus, Normalize) {
    struct Case {
        std::optional<std::string> stored;
        const char* status;
    };
    // Case and outer white space, tabs and line breaks included, are ignored. A blank inside the
    // word is not removed, so "RE ADY" is unknown and becomes PENDING.
    const Case cases[] = {
        {" ready ", "READY"},   {"Cooking", "COOKING"},    {"PENDING", "PENDING"},
        {"\tready\n", "READY"}, {"done", "PENDING"},       {"", "PENDING"},
        {"RE ADY", "PENDING"},  {std::nullopt, "PENDING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        EXPECT_EQ(normalizeKitchenStatus(c.stored), c.status);
    }
}

TEST(KitchenItemStatus, AfterFire) {
    // The two times differ so that the result shows whether the old stamp was kept or replaced.
    const DateTime stamp = DateTime::fromEpochSeconds(1'000);
    const DateTime now = DateTime::fromEpochSeconds(2'000);
    struct Case {
        std::optional<DateTime> stamp;
        std::int64_t change;
        std::optional<std::string> status;
        const char* statusAfter;
        DateTime stampAfter;
    };
    // The change is the number of units added by the fire. With an old stamp, only a positive
    // change on a ready line has an effect: 3 more on " ready" gives PENDING and the new time.
    // Without one, the status follows the same rule, but the time is set even for a change of 0 or
    // -1.
    const Case cases[] = {
        // Never stamped: the first fire stamps the line, whatever the change.
        {std::nullopt, 1, std::nullopt, "PENDING", now},
        {std::nullopt, 0, "READY", "READY", now},
        {std::nullopt, 2, "ready", "PENDING", now},
        {std::nullopt, -1, "COOKING", "COOKING", now},
        // More units for a finished line send it back and stamp it anew.
        {stamp, 1, "READY", "PENDING", now},
        {stamp, 3, " ready", "PENDING", now},
        {stamp, 1, "COOKING", "COOKING", stamp},
        {stamp, 1, "PENDING", "PENDING", stamp},
        {stamp, 1, std::nullopt, "PENDING", stamp},
        {stamp, 1, "done", "PENDING", stamp},
        // No more units: nothing moves.
        {stamp, 0, "READY", "READY", stamp},
        {stamp, -2, "READY", "READY", stamp},
        {stamp, 0, std::nullopt, "PENDING", stamp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.stamp ? "stamped" : "unstamped") << " change "
                                        << c.change << " " << c.status.value_or("<absent>"));
        EXPECT_EQ(kitchenStatusAfterFire(c.change, c.status), c.statusAfter);
        // Takes the status from before the fire. Given the PENDING that the call above returns for
        // a finished line, it would no longer see that the line was ready and would keep the old
        // stamp.
        EXPECT_EQ(kitchenFiredAtAfterFire(c.change, now, c.stamp, c.status), c.stampAfter);
    }
}

TEST(KitchenItemStatus, IsFiredToKitchen) {
    struct Case {
        const char* name;
        std::optional<double> weight;
        std::optional<double> firedWeight;
        std::int64_t firedQuantity;
        bool fired;
    };
    // For a line with a positive weight, a fired weight decides when present: 0.0 means not fired
    // even with a fired quantity of 1. When absent, the fired quantity decides. Lines with no
    // weight or weight 0 go by quantity alone, so a stray 0.4 is ignored.
    const Case cases[] = {
        {"weighed, fired by quantity only", 0.5, std::nullopt, 1, true},
        {"weighed, fired weight 0", 0.5, 0.0, 1, false},
        {"weighed, fired weight", 0.5, 0.2, 0, true},
        {"weighed, nothing fired", 0.5, std::nullopt, 0, false},
        {"counted, fired", std::nullopt, std::nullopt, 2, true},
        {"counted, not fired", std::nullopt, std::nullopt, 0, false},
        {"counted, stray fired weight", std::nullopt, 0.4, 0, false},
        {"weight 0, stray fired weight", 0.0, 0.4, 0, false},
        {"weight 0, fired quantity", 0.0, std::nullopt, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OrderItem item{.id = "l1",
                             .productId = "p",
                             .productName = "Apples",
                             .quantity = 1,
                             .weight = c.weight,
                             .firedQuantity = c.firedQuantity,
                             .firedWeight = c.firedWeight};
        EXPECT_EQ(isFiredToKitchen(item), c.fired);
    }
}

TEST(KitchenItemStatus, EventPayload) {
    OrderItem item{.id = "l1", .productId = "p", .productName = "Plov"};
    EXPECT_EQ(kitchenItemName(item), "Plov");
    // An empty variant name counts as none; otherwise the name would end in empty brackets.
    item.variantName = "";
    EXPECT_EQ(kitchenItemName(item), "Plov");
    item.variantName = "Big";
    EXPECT_EQ(kitchenItemName(item), "Plov (Big)");

    // The waiter, table number and order number stay unset here, to show that toWire writes them
    // as null and keeps their keys.
    KitchenItemStatusEvent event{.orderId = "o1",
                                 .itemId = "l1",
                                 .itemStatus = "READY",
                                 .itemName = kitchenItemName(item),
                                 .allFiredReady = true,
                                 .readyQuantity = 2,
                                 .firedQuantity = 2};
    // Compares the whole text, so the order of keys is fixed as well. The first raw string needs
    // its own delimiter because (Big)" contains the sequence that would end a plain one.
    EXPECT_EQ(encodeJson(event.toWire()),
              R"x({"orderId":"o1","itemId":"l1","itemStatus":"READY","itemName":"Plov (Big)",)x"
              R"("waiterId":null,"tableNumber":null,"orderNumber":null,"allFiredReady":true,)"
              R"("readyQuantity":2,"firedQuantity":2})");
    event.waiterId = "w1";
    event.tableNumber = 12;
    event.orderNumber = "007";
    // The table number goes out as a number, but the order number stays a string, which keeps the
    // leading zeros of "007".
    const OrderedJson wire = event.toWire();
    EXPECT_EQ(wire.at("tableNumber"), 12);
    EXPECT_EQ(wire.at("orderNumber"), "007");
}

}  // namespace
}  // namespace kelmor
