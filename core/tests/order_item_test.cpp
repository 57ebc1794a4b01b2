/*
 * Covers reading an OrderItem from JSON and writing it back. The tests start from one small valid
 * line and then add, null or remove a key to see which values get a default, which are converted
 * and which are refused. Refusals come as a decoding error whose text names the key.
 */
#include "core/models/order_item.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

// The keys given here are the ones without a default in these tests. Adding another key would
// weaken the defaults test, which relies on it being absent.
constexpr const char* kMinimalLine =
    R"({"id":"l1","productId":"p1","productName":"Osh","unitPrice":45000,"quantity":2,"totalPrice":90000})";

TEST(OrderItemJson, MinimalLineTakesItsDefaults) {
    const OrderItem item = OrderItem::fromJson(OrderedJson::parse(kMinimalLine));
    EXPECT_FALSE(item.pendingWeigh);
    EXPECT_TRUE(item.modifiers.empty());
    EXPECT_EQ(item.modifiersTotal, 0.0);
    EXPECT_EQ(item.firedQuantity, 0);
    EXPECT_EQ(item.readyQuantity, 0);
    EXPECT_FALSE(item.takeaway);
    EXPECT_FALSE(item.productType.has_value());
    EXPECT_FALSE(item.isWeighted.has_value());
    // Writing does not mirror the input: optionals without a value appear as null instead of being
    // left out, and the key order is fixed. Prices are reals, so 45000 comes back as 45000.0,
    // while the quantity stays 2.
    EXPECT_EQ(
        encodeJson(item.toJson()),
        R"({"id":"l1","productId":"p1","productName":"Osh","unitPrice":45000.0,"quantity":2,)"
        R"("totalPrice":90000.0,"note":null,"marking":null,"productType":null,"comboId":null,)"
        R"("comboInstanceId":null,"comboName":null,"comboSlotId":null,"listPrice":null,)"
        R"("variantId":null,"variantName":null,"isWeighted":null,"pricePerKg":null,)"
        R"("weight":null,"weighedAt":null,"pendingWeigh":false,"orderedQuantity":null,)"
        R"("modifiers":[],"modifiersTotal":0.0,"firedQuantity":0,"firedWeight":null,)"
        R"("readyQuantity":0,"takeaway":false,"guestNo":null,"itemStatus":null,"createdAt":null})");
}

// Counts are integers: a fraction is cut toward zero, on every integer field.
TEST(OrderItemJson, IntegerFieldsTruncateTowardZero) {
    struct Case {
        const char* key;
        double given;
        std::int64_t expected;
    };
    // The negative cases tell truncation from flooring: -2.9 gives -2 and -0.5 gives 0, where
    // flooring would give -3 and -1.
    const Case cases[] = {
        {"quantity", 2.9, 2},       {"quantity", -2.9, -2},     {"orderedQuantity", 3.5, 3},
        {"firedQuantity", 1.99, 1}, {"readyQuantity", -0.5, 0}, {"guestNo", 4.0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.given));
        OrderedJson j = OrderedJson::parse(kMinimalLine);
        j[c.key] = c.given;
        const OrderItem item = OrderItem::fromJson(j);
        const std::string key = c.key;
        // Picks the field that matches the key, with guestNo as the last branch, so a new key in
        // the table needs its own branch here. An absent optional reads as -99, a value no case
        // expects, and so fails.
        const std::int64_t read = key == "quantity"          ? item.quantity
                                  : key == "orderedQuantity" ? item.orderedQuantity.value_or(-99)
                                  : key == "firedQuantity"   ? item.firedQuantity
                                  : key == "readyQuantity"   ? item.readyQuantity
                                                             : item.guestNo.value_or(-99);
        EXPECT_EQ(read, c.expected);
    }
}

TEST(OrderItemJson, NullDefaultsAndModifiers) {
    OrderedJson j = OrderedJson::parse(kMinimalLine);
    // An explicit null must act like a missing key, for a list, a flag and a count alike; the
    // whole-object comparison below also shows that no other field is disturbed.
    j["modifiers"] = nullptr;
    j["pendingWeigh"] = nullptr;
    j["firedQuantity"] = nullptr;
    EXPECT_EQ(OrderItem::fromJson(j), OrderItem::fromJson(OrderedJson::parse(kMinimalLine)));

    // The second modifier has no price and must read as 0.0. The other two keys are still null
    // from above.
    j["modifiers"] = OrderedJson::parse(
        R"([{"groupId":"g","groupName":"Size","optionId":"big","optionName":"Big","price":5000},
            {"groupId":"g2","groupName":"Extra","optionId":"c","optionName":"Cheese"}])");
    const OrderItem item = OrderItem::fromJson(j);
    ASSERT_EQ(item.modifiers.size(), 2u);
    EXPECT_EQ(item.modifiers[0].optionId, "big");
    EXPECT_EQ(item.modifiers[0].price, 5000.0);
    EXPECT_EQ(item.modifiers[1].price, 0.0);
}

TEST(OrderItemJson, RequiredPricesHaveNoDefault) {
    for (const char* key : {"unitPrice", "totalPrice", "quantity", "productName"}) {
        SCOPED_TRACE(key);
        OrderedJson j = OrderedJson::parse(kMinimalLine);
        // Here a missing key must fail: a price or quantity quietly read as 0 would give a wrong
        // bill.
        j.erase(key);
        const auto error = test::decodingErrorOf([&] { OrderItem::fromJson(j); });
        // Fatal when nothing was thrown, because the next check dereferences the error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()),
                  "\"" + std::string(key) + "\" is required but missing or null");
    }
}

}  // namespace
}  // namespace kelmor
