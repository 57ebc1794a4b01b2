/*
 * Covers Order as a JSON document and as a value. Reading goes from the order down through its
 * lines to their modifiers, and a failure reports the path to the bad element; writing goes the
 * same way and refuses amounts JSON cannot hold. The value tests cover equality, hashing, copying
 * with changes and the text form. Two sample orders feed the tests, one with the bare minimum and
 * one with its fields filled, and the fixtures fix the time zone because times without an offset
 * are local.
 */
#include "core/models/order.h"

#include "core/utils/decoding_error.h"
#include "core/utils/encoding_error.h"
#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/local_time.h"
#include "tests/support/record_print.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace kelmor {
namespace {

// One time has an offset and the other has none, so a single sample covers both a fixed instant
// and a local time.
constexpr const char* kMinimalOrder =
    R"({"id":"o1","deviceId":"d1","orderType":"dineIn","status":"draft","items":[],)"
    R"("createdAt":"2024-03-01T10:00:00+05:00","updatedAt":"2024-03-01T10:00:00"})";

using test::at;

// Every field set, so that a round trip shows each one survives.
OrderItem fullLine(const std::string& id) {
    // Optional fields get values unlike their defaults, so one lost on the way shows up as a
    // difference. The product name mixes an apostrophe with non-ASCII quotes to test the text
    // encoding.
    return OrderItem{
        .id = id,
        .productId = "p-" + id,
        .productName = "Plov «to'y»",
        .unitPrice = 45000.5,
        .quantity = 3,
        .totalPrice = 136501.5,
        .note = "no onion",
        .marking = "010460",
        .productType = ProductType::weighted,
        .comboId = "c1",
        .comboInstanceId = "ci1",
        .comboName = "Lunch",
        .comboSlotId = "s1",
        .listPrice = 47000.0,
        .variantId = "v1",
        .variantName = "Big",
        .isWeighted = true,
        .pricePerKg = 120000.0,
        .weight = 0.375,
        .weighedAt = at("2024-03-01T10:05:00.250Z"),
        .pendingWeigh = true,
        .orderedQuantity = 4,
        .modifiers = {SelectedModifier{"g1", "Extras", "o1", "Cheese", 3000.0},
                      SelectedModifier{"g1", "Extras", "o2", "Egg", 0.0}},
        .modifiersTotal = 3000.0,
        .firedQuantity = 2,
        .firedWeight = 0.25,
        .readyQuantity = 1,
        .takeaway = true,
        .guestNo = 2,
        .itemStatus = "COOKING",
        .createdAt = at("2024-03-01T10:06:00.000001"),
    };
}

Order fullOrder() {
    // Several numbers are chosen to break careless writers. cloudLsn is 2^53 + 1, which a double
    // cannot hold and would turn into 9007199254740992. The discount 1e-7 and service charge 1e21
    // need an exponent, 0.1 has no exact binary form, and the room charge is a negative zero.
    return Order{
        .id = "o1",
        .orderNumber = "007",
        .deviceId = "d1",
        .orderType = OrderType::delivery,
        .source = OrderSource::yandexEats,
        .status = OrderStatus::paymentWaiting,
        .items = {fullLine("l1"), fullLine("l2")},
        .createdAt = at("2024-03-01T10:00:00Z"),
        .updatedAt = at("2024-03-01T10:30:00.123456"),
        .syncedAt = at("2024-03-01T10:31:00Z"),
        .tableId = "t5",
        .reservationId = "r1",
        .customerId = "c9",
        .customerName = "Дилноза",
        .customerPhone = "+998901234567",
        .customerAddress = "Chilonzor 5",
        .waiterId = "w1",
        .note = "ring twice",
        .label = "VIP",
        .subtotal = 273003.0,
        .tax = 0.1,
        .discount = 1e-7,
        .total = 273003.1,
        .serviceCharge = 1e21,
        .roomCharge = -0.0,
        .deliveryFee = 15000.0,
        .discountType = "percent",
        .promoCode = "SPRING",
        .approvedBy = "admin",
        .guestCount = 4,
        .cashierSessionId = "s1",
        .cloudLsn = 9007199254740993,
        .reconciledAt = at("2024-03-02T00:00:00Z"),
    };
}

class OrderJson : public ::testing::Test {
protected:
    // In a POSIX zone string the sign is reversed, so "UZT-5" is five hours ahead of UTC. As a
    // fixture member the zone is set before each test body runs.
    test::ScopedTimeZone zone_{"UZT-5"};
};

TEST_F(OrderJson, MinimalOrderIsWrittenWithEveryKey) {
    const Order order = Order::fromJson(OrderedJson::parse(kMinimalOrder));
    EXPECT_EQ(order.source, OrderSource::own);
    // The +05:00 offset is resolved to UTC, so 10:00 becomes 05:00 with a Z. The time without an
    // offset stays 10:00 and gets no Z, which keeps the two kinds apart when read again. Absent
    // amounts are written as 0.0 and other absent values as null.
    EXPECT_EQ(encodeJson(order.toJson()),
              R"({"id":"o1","orderNumber":null,"deviceId":"d1","orderType":"dineIn",)"
              R"("source":"own","status":"draft","items":[],)"
              R"("createdAt":"2024-03-01T05:00:00.000Z","updatedAt":"2024-03-01T10:00:00.000",)"
              R"("syncedAt":null,"tableId":null,"reservationId":null,"customerId":null,)"
              R"("customerName":null,"customerPhone":null,"customerAddress":null,"waiterId":null,)"
              R"("note":null,"label":null,"subtotal":0.0,"tax":0.0,"discount":0.0,"total":0.0,)"
              R"("serviceCharge":0.0,"roomCharge":0.0,"deliveryFee":0.0,"discountType":null,)"
              R"("promoCode":null,"approvedBy":null,"guestCount":null,"cashierSessionId":null,)"
              R"("cloudLsn":null,"reconciledAt":null})");
}

TEST_F(OrderJson, NullsAndUnknownKeys) {
    OrderedJson j = OrderedJson::parse(kMinimalOrder);
    // Null on a field with a default must give that default: own for the source and 0.0 for the
    // subtotal. Null on an optional leaves it empty.
    j["source"] = nullptr;
    j["subtotal"] = nullptr;
    j["tableId"] = nullptr;
    // A key the model does not know is skipped on reading and is not carried into the output.
    j["shiftColour"] = "blue";
    const Order order = Order::fromJson(j);
    EXPECT_EQ(order, Order::fromJson(OrderedJson::parse(kMinimalOrder)));
    EXPECT_FALSE(order.toJson().contains("shiftColour"));
}

TEST_F(OrderJson, EnumerationWordsReadExactly) {
    OrderedJson j = OrderedJson::parse(kMinimalOrder);
    // These words are the exact spelling of the enumeration values; the failure table below shows
    // that other letter case is refused.
    j["status"] = "paymentWaiting";
    j["source"] = "uzumTezkor";
    j["orderType"] = "kiosk";
    const Order order = Order::fromJson(j);
    EXPECT_EQ(order.status, OrderStatus::paymentWaiting);
    EXPECT_EQ(order.source, OrderSource::uzumTezkor);
    EXPECT_EQ(order.orderType, OrderType::kiosk);
}

TEST_F(OrderJson, DecodingFailures) {
    // The closing brace is left off so that a case can append further keys before closing the
    // object. A line that is closed by the case stays valid on its own.
    constexpr const char* line =
        R"({"id":"l1","productId":"p1","productName":"Osh","unitPrice":1,"quantity":1,"totalPrice":1)";
    struct Case {
        const char* name;
        std::string json;
        const char* message;
        const char* path;
    };
    // Replaces top-level keys of the minimal order and leaves the rest valid, so the failure can
    // come from the patched key alone.
    const auto with = [](const std::string& patch) {
        OrderedJson j = OrderedJson::parse(kMinimalOrder);
        j.update(OrderedJson::parse(patch));
        return j.dump();
    };
    const auto without = [](const char* key) {
        OrderedJson j = OrderedJson::parse(kMinimalOrder);
        j.erase(key);
        return j.dump();
    };
    // The message names the key, or the list element such as modifiers[0], while the path gives
    // the full route from the order, as in items[1].modifiers[0].optionName. In that case the
    // first line is valid, which proves the index is counted and not fixed at 0. A document that
    // is not an object has an empty path. The quantity 1e300 must be refused before conversion,
    // since casting it to a 64-bit integer is undefined.
    const Case cases[] = {
        {"upper-case order type", with(R"({"orderType":"DINE_IN"})"),
         "`DINE_IN` is not one of the supported values: dineIn, takeaway, delivery, kiosk",
         "orderType"},
        {"missing order type", without("orderType"),
         "A value must be provided. Supported values: dineIn, takeaway, delivery, kiosk",
         "orderType"},
        {"null status", with(R"({"status":null})"),
         "A value must be provided. Supported values: draft, confirmed, preparing, ready, "
         "paymentWaiting, completed, cancelled",
         "status"},
        {"upper-case status", with(R"({"status":"PAYMENTWAITING"})"),
         "`PAYMENTWAITING` is not one of the supported values: draft, confirmed, preparing, "
         "ready, paymentWaiting, completed, cancelled",
         "status"},
        {"unknown source", with(R"({"source":"OWN"})"),
         "`OWN` is not one of the supported values: own, uzumTezkor, telegram, yandexEats",
         "source"},
        {"number as source", with(R"({"source":1})"),
         "`1` is not one of the supported values: own, uzumTezkor, telegram, yandexEats", "source"},
        {"string inside modifiers",
         with(std::string(R"({"items":[)") + line + R"(,"modifiers":["cheese"]}]})"),
         "\"modifiers[0]\" must be a JSON object, got string", "items[0].modifiers[0]"},
        {"modifier without option name",
         with(std::string(R"({"items":[)") + line + "}," + line +
              R"(,"modifiers":[{"groupId":"g","groupName":"G","optionId":"o"}]}]})"),
         "\"optionName\" is required but missing or null", "items[1].modifiers[0].optionName"},
        {"quantity 1e300",
         with(std::string(R"({"items":[)") +
              R"({"id":"l1","productId":"p1",)"
              R"("productName":"Osh","unitPrice":1,"quantity":1e300,"totalPrice":1}]})"),
         "\"quantity\" is outside the 64-bit integer range: 1e+300", "items[0].quantity"},
        {"flag given as 1", with(std::string(R"({"items":[)") + line + R"(,"takeaway":1}]})"),
         "\"takeaway\" must be true or false, got number", "items[0].takeaway"},
        {"text given as a number", with(R"({"deviceId":5})"),
         "\"deviceId\" must be a string, got number", "deviceId"},
        {"unknown product type",
         with(std::string(R"({"items":[)") + line + R"(,"productType":"WEIGHTED"}]})"),
         "`WEIGHTED` is not one of the supported values: simple, variant, weighted, combo",
         "items[0].productType"},
        {"items missing", without("items"), "\"items\" is required but missing or null", "items"},
        {"items an object", with(R"({"items":{}})"), "\"items\" must be an array, got object",
         "items"},
        {"line not an object", with(R"({"items":[[]]})"),
         "\"items[0]\" must be a JSON object, got array", "items[0]"},
        {"month 13", with(R"({"createdAt":"2024-13-01T10:00:00Z"})"),
         "\"createdAt\" is not an ISO-8601 date-time: \"2024-13-01T10:00:00Z\"", "createdAt"},
        {"time as a number", with(R"({"updatedAt":1709287200})"),
         "\"updatedAt\" must be an ISO-8601 date-time string, got number", "updatedAt"},
        {"total as text", with(R"({"total":"100"})"), "\"total\" must be a number, got string",
         "total"},
        {"not an object", "[]", "Order must be a JSON object, got array", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error =
            test::decodingErrorOf([&] { Order::fromJson(OrderedJson::parse(c.json)); });
        // Fatal when decoding succeeded, because both checks below read the error.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.path);
    }
}

TEST_F(OrderJson, FullOrderRoundTripsThroughText) {
    const Order order = fullOrder();
    const std::string text = encodeJson(order.toJson());
    const Order back = Order::fromJson(OrderedJson::parse(text));
    EXPECT_EQ(back, order);
    // Compared as text too, because equality treats 0.0 and -0.0 as the same and would not notice
    // a lost sign.
    EXPECT_EQ(encodeJson(back.toJson()), text);
    // Nested three levels deep, each through its own writer.
    const OrderedJson j = OrderedJson::parse(text);
    EXPECT_EQ(j["items"][1]["modifiers"][0]["optionName"], "Cheese");
    // A UTC time keeps its Z and three digits for whole milliseconds.
    EXPECT_EQ(j["items"][0]["weighedAt"], "2024-03-01T10:05:00.250Z");
    // A local time has no Z, and a single microsecond forces all six digits.
    EXPECT_EQ(j["items"][0]["createdAt"], "2024-03-01T10:06:00.000001");
    EXPECT_EQ(j["updatedAt"], "2024-03-01T10:30:00.123456");
    // Read as an integer to show that no digit was lost through a double.
    EXPECT_EQ(j["cloudLsn"].get<std::int64_t>(), 9007199254740993);
    EXPECT_NE(text.find("\"customerName\":\"Дилноза\""), std::string::npos);
    EXPECT_NE(text.find("\"serviceCharge\":1e+21"), std::string::npos);
}

TEST_F(OrderJson, NonFiniteAmountsCannotBeEncoded) {
    // JSON has no notation for NaN or infinity, so both must be refused.
    for (const double bad : {std::nan(""), HUGE_VAL}) {
        SCOPED_TRACE(bad);
        // The exception comes from toJson itself, before any text is made.
        EXPECT_THROW(fullOrder().copyWith([&](Order& o) { o.total = bad; }).toJson(),
                     EncodingError);
        // The same must hold two levels down, in the price of a modifier on the second line.
        EXPECT_THROW(
            fullOrder().copyWith([&](Order& o) { o.items[1].modifiers[0].price = bad; }).toJson(),
            EncodingError);
    }
}

class OrderValue : public ::testing::Test {
protected:
    // This zone has daylight saving from the second Sunday of March to the first Sunday of
    // November. The sample dates at the start of March 2024 fall before the change, so local time
    // is five hours behind UTC.
    test::ScopedTimeZone zone_{"EST5EDT,M3.2.0,M11.1.0"};
};

TEST_F(OrderValue, EqualityFollowsEveryField) {
    const Order base = fullOrder();
    // Two orders built separately must be equal and hash alike, so nothing may depend on object
    // identity.
    EXPECT_EQ(base, fullOrder());
    EXPECT_EQ(base.hashCode(), fullOrder().hashCode());

    struct Case {
        const char* name;
        std::function<void(Order&)> change;
    };
    // Lists are compared in order, so swapping two lines or two modifiers makes a different order.
    // Times compare by kind as well as instant: 10:00 UTC and 05:00 local are the same moment here
    // but not equal. Empty text differs from absent text, and a single microsecond on the last
    // field shows that the comparison reaches the end.
    const Case cases[] = {
        {"lines in another order", [](Order& o) { std::swap(o.items[0], o.items[1]); }},
        {"one line's fired quantity", [](Order& o) { o.items[1].firedQuantity = 3; }},
        {"modifiers in another order",
         [](Order& o) { std::swap(o.items[0].modifiers[0], o.items[0].modifiers[1]); }},
        {"a line less", [](Order& o) { o.items.pop_back(); }},
        {"UTC created time as local time of the same instant",
         [](Order& o) { o.createdAt = o.createdAt.toLocal(); }},
        {"an optional cleared", [](Order& o) { o.note.reset(); }},
        {"empty text instead of absent", [](Order& o) { o.label = ""; }},
        {"the last field", [](Order& o) { o.reconciledAt->micros += 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Order changed = base.copyWith(c.change);
        EXPECT_NE(changed, base);
        // Unequal values may share a hash in general. These fixed cases still ask for different
        // ones, so that a field left out of hashCode is noticed.
        EXPECT_NE(changed.hashCode(), base.hashCode());
    }
}

TEST_F(OrderValue, SignedZeroAndNaNAmounts) {
    // The two zeros are equal as reals but have different bits, so a hash taken from the raw bits
    // would break the rule that equal values hash alike.
    const Order zero = fullOrder().copyWith([](Order& o) { o.total = 0.0; });
    const Order minusZero = fullOrder().copyWith([](Order& o) { o.total = -0.0; });
    EXPECT_EQ(zero, minusZero);
    EXPECT_EQ(zero.hashCode(), minusZero.hashCode());

    // Plain comparison says NaN is unequal even to itself, which would make an order differ from
    // its own copy. Here two NaN weights are equal whatever their sign bit, and the hash must
    // agree.
    const Order nanA = fullOrder().copyWith([](Order& o) { o.items[0].weight = std::nan(""); });
    const Order nanB = fullOrder().copyWith([](Order& o) { o.items[0].weight = -std::nan(""); });
    EXPECT_EQ(nanA, nanB);
    EXPECT_EQ(nanA.hashCode(), nanB.hashCode());
}

TEST_F(OrderValue, CopyWith) {
    const Order order = fullOrder();
    // With no callback, or with one that does nothing, the copy equals the source.
    EXPECT_EQ(order.copyWith(), order);
    EXPECT_EQ(order.copyWith([](Order&) {}), order);

    // The callback edits the copy directly, so it can clear an optional, which a list of optional
    // replacement values could not tell from leaving it alone.
    const Order cleared = order.copyWith([](Order& o) {
        o.tableId.reset();
        o.status = OrderStatus::completed;
    });
    EXPECT_FALSE(cleared.tableId.has_value());
    EXPECT_EQ(cleared.status, OrderStatus::completed);
    // Putting both fields back must restore equality, which shows that the first copy changed
    // nothing else.
    EXPECT_EQ(cleared.copyWith([&](Order& o) {
        o.tableId = order.tableId;
        o.status = order.status;
    }),
              order);
    // The original is untouched.
    EXPECT_EQ(order.tableId, "t5");

    // OrderItem has the same copy method, so one line can be changed without copying the whole
    // order.
    const OrderItem line = order.items[0].copyWith([](OrderItem& i) { i.itemStatus.reset(); });
    EXPECT_FALSE(line.itemStatus.has_value());
    EXPECT_EQ(line.copyWith([](OrderItem& i) { i.itemStatus = "COOKING"; }), order.items[0]);
}

TEST_F(OrderValue, TextForm) {
    const Order order = Order::fromJson(OrderedJson::parse(kMinimalOrder));
    // Unlike the JSON, strings stand without quotes, enumeration values carry their type name, and
    // times have a space instead of the T. The createdAt value is the UTC form of 10:00+05:00;
    // updatedAt stays 10:00 in whatever zone the fixture sets.
    EXPECT_EQ(order.toString(),
              "Order(id: o1, orderNumber: null, deviceId: d1, orderType: OrderType.dineIn, "
              "source: OrderSource.own, status: OrderStatus.draft, items: [], "
              "createdAt: 2024-03-01 05:00:00.000Z, updatedAt: 2024-03-01 10:00:00.000, "
              "syncedAt: null, tableId: null, reservationId: null, customerId: null, "
              "customerName: null, customerPhone: null, customerAddress: null, waiterId: null, "
              "note: null, label: null, subtotal: 0.0, tax: 0.0, discount: 0.0, total: 0.0, "
              "serviceCharge: 0.0, roomCharge: 0.0, deliveryFee: 0.0, discountType: null, "
              "promoCode: null, approvedBy: null, guestCount: null, cashierSessionId: null, "
              "cloudLsn: null, reconciledAt: null)");

    const Order full = fullOrder();
    const std::string fullText = full.toString();
    // The full text is long, so fragments are searched for and the whole text is printed on
    // failure. This one shows a line nested inside the items list in its own text form.
    EXPECT_NE(fullText.find("items: [OrderItem(id: l1, productId: p-l1, productName: Plov «to'y», "
                            "unitPrice: 45000.5, quantity: 3,"),
              std::string::npos)
        << fullText;
    // Modifiers nest one level deeper and are separated by a comma and a space.
    EXPECT_NE(fullText.find("modifiers: [SelectedModifier(groupId: g1, groupName: Extras, "
                            "optionId: o1, optionName: Cheese, price: 3000.0), SelectedModifier("),
              std::string::npos)
        << fullText;
    EXPECT_NE(fullText.find("isWeighted: true, pricePerKg: 120000.0, weight: 0.375, "
                            "weighedAt: 2024-03-01 10:05:00.250Z, pendingWeigh: true,"),
              std::string::npos)
        << fullText;
    EXPECT_NE(fullText.find("productType: ProductType.weighted,"), std::string::npos);
    // The closing bracket is part of the fragment, which shows that reconciledAt ends the text.
    EXPECT_NE(fullText.find("reconciledAt: 2024-03-02 00:00:00.000Z)"), std::string::npos);
}

}  // namespace
}  // namespace kelmor
