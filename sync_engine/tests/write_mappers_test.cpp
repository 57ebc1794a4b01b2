// The outbound mappers: every enumeration's cloud word, the line mapping of weighed and
// modified lines, what each request leaves out, and the refusals (argument errors, which the
// outbox parks at once) told apart from payload values of the wrong kind (retried).
#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "sync_engine/src/mappers/cash_movement_write_mapper.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/customer_write_mapper.h"
#include "sync_engine/src/mappers/mapper_refusal.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"
#include "sync_engine/src/mappers/order_status_write_mapper.h"
#include "sync_engine/src/mappers/order_write_mapper.h"
#include "sync_engine/src/mappers/payment_write_mapper.h"
#include "sync_engine/src/mappers/reservation_write_mapper.h"
#include "sync_engine/src/mappers/session_write_mapper.h"
#include "sync_engine/src/mappers/table_status_write_mapper.h"
#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>
#include <string>

namespace kelmor {
namespace {

using test::localAt;
using test::ScopedTimeZone;

// Flagged as UTC, so the bodies that carry it print 2025-03-01T12:00:00.000Z whatever zone a test
// has set.
const DateTime kNoon = DateTime::fromEpochSeconds(1'740'830'400, /*utc=*/true);  // 12:00Z

OrderedJson parse(const char* text) {
    return OrderedJson::parse(text);
}

// A bare confirmed order without lines, note or discount; tests add what they need. The number is
// text and keeps its leading zeros, which the create test checks as displayNumber 007.
Order order(OrderType type = OrderType::dineIn) {
    return Order{.id = "o1",
                 .orderNumber = "007",
                 .deviceId = "dev-1",
                 .orderType = type,
                 .status = OrderStatus::confirmed,
                 .createdAt = kNoon,
                 .updatedAt = kNoon};
}

// The prices agree with one another, 2 x 100.0 = 200.0. The id is woven into the product id and
// name, so a mix-up of lines shows as p-a against p-b.
OrderItem line(const std::string& id) {
    return OrderItem{.id = id,
                     .productId = "p-" + id,
                     .productName = "Dish " + id,
                     .unitPrice = 100.0,
                     .quantity = 2,
                     .totalPrice = 200.0};
}

// The order JSON of an "order_items" payload, with the given extra payload keys.
OrderedJson itemsPayload(const std::string& extra = "") {
    // The extra text must be a JSON object, as the order is added to it as a member. Empty text is
    // replaced by an empty object because parsing it would throw.
    OrderedJson payload = extra.empty() ? OrderedJson::object() : OrderedJson::parse(extra);
    Order o = order();
    o.items = {line("a")};
    o.note = "tez";
    o.discount = 15.0;
    // The order goes in through its own toJson, so the tests using this payload also depend on an
    // order reading back what it wrote.
    payload["order"] = o.toJson();
    return payload;
}

TEST(CloudWireWords, EveryValueThatLeavesTheServer) {
    // The mapping loses detail: draft and confirmed both go out as NEW, ready and paymentWaiting
    // both as READY. The local status therefore cannot be recovered from the word alone.
    const std::pair<OrderStatus, const char*> statuses[] = {{OrderStatus::draft, "NEW"},
                                                            {OrderStatus::confirmed, "NEW"},
                                                            {OrderStatus::preparing, "IN_PROGRESS"},
                                                            {OrderStatus::ready, "READY"},
                                                            {OrderStatus::paymentWaiting, "READY"},
                                                            {OrderStatus::completed, "COMPLETED"},
                                                            {OrderStatus::cancelled, "CANCELLED"}};
    for (const auto& [status, word] : statuses)
        EXPECT_EQ(orderStatusToWire(status), word) << enumName(status);

    // A kiosk order shares its cloud word with takeaway.
    const std::pair<OrderType, const char*> types[] = {{OrderType::dineIn, "DINE_IN"},
                                                       {OrderType::takeaway, "TAKEAWAY"},
                                                       {OrderType::delivery, "DELIVERY"},
                                                       {OrderType::kiosk, "TAKEAWAY"}};
    for (const auto& [type, word] : types)
        EXPECT_EQ(orderTypeToWire(type), word) << enumName(type);

    // Runs over the enumeration itself, so a payment type added there is checked without editing
    // the test. Its word must be the member name in capitals, as card gives CARD.
    for (const PaymentType method : enumValues<PaymentType>()) {
        std::string upper(enumName(method));
        // toupper is undefined for negative char values other than EOF, hence the cast to unsigned
        // char first.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(paymentTypeToWire(method), upper);
    }

    // Here the word differs from the name: putting the member name in capitals, as for payments,
    // would send FREE.
    EXPECT_EQ(tableStatusToWire(TableStatus::free), "AVAILABLE");
    EXPECT_EQ(tableStatusToWire(TableStatus::occupied), "OCCUPIED");
    EXPECT_EQ(tableStatusToWire(TableStatus::reserved), "RESERVED");

    const std::pair<const char*, const char*> reservations[] = {
        {"pending", "PENDING"}, {"confirmed", "CONFIRMED"}, {"arrived", "ARRIVED"},
        {"seated", "SEATED"},   {"completed", "COMPLETED"}, {"cancelled", "CANCELLED"},
        {"no-show", "NO_SHOW"}};
    // Unlike the order statuses, these seven pairs are one to one, so each is checked in both
    // directions.
    for (const auto& [status, word] : reservations) {
        EXPECT_EQ(reservationStatusToWire(status), word);
        EXPECT_EQ(reservationStatusFromWire(word), status) << "the words must read back";
    }

    EXPECT_EQ(debtorTypeToWire(DebtorType::employee), "EMPLOYEE");
    EXPECT_EQ(debtorTypeToWire(DebtorType::customer), "CUSTOMER");
    // An absent debtor type counts as a customer.
    EXPECT_EQ(debtorTypeToWire(std::nullopt), "CUSTOMER");
}

// Each refusal is an argument error with the exact text, never a decoding (type) error.
TEST(WriteMappers, RefusalsCarryTheirExactTexts) {
    // The name labels a failing case in the output, map runs one mapping, and message is the full
    // text expected, not a fragment of it.
    struct Case {
        const char* name;
        std::function<void()> map;
        std::string message;
    };
    // Missing, empty, null and non-object input share one message, as no status text can be read
    // from them. Names are matched exactly, so Ready and READY are both refused although ready is
    // a member.
    const Case cases[] = {
        {"status payload without toStatus",
         [] { OrderStatusWriteMapper::fromOutboxPayload(parse(R"({"orderId":"o1"})")); },
         "order_status payload missing toStatus"},
        {"status payload with an empty toStatus",
         [] { OrderStatusWriteMapper::fromOutboxPayload(parse(R"({"toStatus":""})")); },
         "order_status payload missing toStatus"},
        {"status payload with a null toStatus",
         [] { OrderStatusWriteMapper::fromOutboxPayload(parse(R"({"toStatus":null})")); },
         "order_status payload missing toStatus"},
        {"status payload that is not an object",
         [] { OrderStatusWriteMapper::fromOutboxPayload(parse(R"(["ready"])")); },
         "order_status payload missing toStatus"},
        {"a member name in another letter case",
         [] { OrderStatusWriteMapper::fromOutboxPayload(parse(R"({"toStatus":"Ready"})")); },
         "Unknown core OrderStatus Ready"},
        {"a cloud word instead of a member name",
         [] { OrderStatusWriteMapper::fromOutboxPayload(parse(R"({"toStatus":"READY"})")); },
         "Unknown core OrderStatus READY"},
        {"items payload without order",
         [] { OrderWriteMapper::fromItemsOutboxPayload(parse(R"({"discountPercent":5})")); },
         "order_items payload missing \"order\" object"},
        {"items payload whose order is text",
         [] { OrderWriteMapper::fromItemsOutboxPayload(parse(R"({"order":"o1"})")); },
         "order_items payload missing \"order\" object"},
        {"table payload without status",
         [] { TableStatusWriteMapper::fromOutboxPayload(parse(R"({"tableId":"t1"})")); },
         "table_status payload missing status"},
        {"table payload with a cloud word",
         [] { TableStatusWriteMapper::fromOutboxPayload(parse(R"({"status":"AVAILABLE"})")); },
         "Unknown core TableStatus AVAILABLE"},
        {"a reservation status in another letter case",
         [] { ReservationWriteMapper::toStatusRequest("No-Show"); },
         "noma'lum bron statusi: No-Show"},
        {"a reservation status outside the seven",
         [] { ReservationWriteMapper::toStatusRequest("noshow"); },
         "noma'lum bron statusi: noshow"},
        {"a shift closed without counted cash",
         [] { SessionWriteMapper::toCloseRequest(Shift{.id = "s9", .endTime = kNoon}); },
         "Shift s9 closing without actualCash \u2014 cloud talab qiladi"},
        {"a deposit no integer can hold",
         [] {
             // 1e19 lies above the largest signed 64-bit integer, about 9.22e18. Converting such a
             // double is undefined, so the mapper has to refuse before it converts.
             ReservationWriteMapper::toCreateRequest(
                 Reservation{.id = "r1", .depositAmount = 1e19});
         },
         "Reservation r1 deposit 1e+19 cannot be sent as whole sum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.map();
            // A normal return is a failure too. Without this line a mapper that stopped refusing
            // would pass unnoticed.
            ADD_FAILURE() << "not refused";
        } catch (const MapperRefusal& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The base class is part of the contract under test, since it is what marks the error
            // as an argument error.
            EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
        } catch (const std::exception& e) {
            // The order of the handlers matters: MapperRefusal is itself a std::exception and
            // would end here if this handler came first.
            ADD_FAILURE() << "not a refusal: " << e.what();
        }
    }
}

// An order or payment stored while no cashier session was open waits for one: it must not look
// like a refusal, which would park the money in the dead letters for good.
TEST(WriteMappers, AMissingSessionWaitsAndIsNoRefusal) {
    struct Case {
        const char* name;
        std::function<void()> map;
        const char* message;
    };
    // The payment has no session of its own. The payment cases hold it by reference, so it must
    // outlive the loop that runs them.
    const Payment payment{.id = "pay1", .orderId = "o1", .amount = 10.0, .createdAt = kNoon};
    // Blank ids count as missing: two spaces, or a space and a tab, give the same message as an
    // empty string.
    const Case cases[] = {
        {"an order without a cashier session",
         [] { OrderWriteMapper::toCreateRequest(order(), "", "u1"); },
         "Order o1 has no cashier session; the cloud creates an order only under one"},
        {"an order whose session id is blank",
         [] { OrderWriteMapper::toCreateRequest(order(), "  ", "u1"); },
         "Order o1 has no cashier session; the cloud creates an order only under one"},
        {"a payment without a cashier session",
         [&] { PaymentWriteMapper::toCreateRequest(payment, ""); },
         "Payment pay1 has no cashier session; the cloud books a payment only to one"},
        {"a payment whose session id is blank",
         [&] { PaymentWriteMapper::toCreateRequest(payment, " \t"); },
         "Payment pay1 has no cashier session; the cloud books a payment only to one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.map();
            ADD_FAILURE() << "mapped without a session";
        } catch (const MissingCloudContext& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const std::invalid_argument& e) {
            // A refusal derives from std::invalid_argument and lands here. An exception of yet
            // another type leaves the loop and fails the test as uncaught.
            ADD_FAILURE() << "parked as a refusal: " << e.what();
        }
    }
    // Once a session is known the same payment maps.
    EXPECT_EQ(PaymentWriteMapper::toCreateRequest(payment, "s-1").cashierSessionId, "s-1");
}

// A value of the wrong JSON kind, or an order that does not read, is retried by the pusher:
// it must not look like a refusal.
TEST(WriteMappers, WrongKindsAreDecodingErrorsNotRefusals) {
    struct Case {
        const char* name;
        std::function<void()> map;
    };
    // Where the order itself is not the subject, a valid toStatus or a readable order is supplied,
    // so that the refusals for missing values cannot fire first.
    const Case cases[] = {
        {"recall that is not a flag",
         [] {
             OrderStatusWriteMapper::fromOutboxPayload(
                 parse(R"({"toStatus":"confirmed","recall":"yes"})"));
         }},
        {"a numeric cancellation reason",
         [] {
             OrderStatusWriteMapper::fromOutboxPayload(
                 parse(R"({"toStatus":"cancelled","cancellationReason":5})"));
         }},
        {"occurredAt that is not text",
         [] {
             // A number is the wrong kind and throws. Text that is not a time is treated
             // differently and simply left out, as StatusPayloadReadsItsOptionalKeys shows.
             OrderStatusWriteMapper::fromOutboxPayload(
                 parse(R"({"toStatus":"ready","occurredAt":1700000000})"));
         }},
        {"an order that does not read",
         [] { OrderWriteMapper::fromItemsOutboxPayload(parse(R"({"order":{"id":"o1"}})")); }},
        {"a numeric authorising employee",
         [] {
             OrderWriteMapper::fromItemsOutboxPayload(
                 itemsPayload(R"({"authorizedByEmployeeId":7})"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mapping is run twice. This first run would also accept a DecodingError derived from
        // std::invalid_argument, so the second run checks the base class separately.
        EXPECT_THROW(c.map(), DecodingError);
        try {
            // The expected DecodingError ends in the empty handler below, having been verified by
            // the first run.
            c.map();
        } catch (const std::invalid_argument&) {
            ADD_FAILURE() << "a wrong kind must not be parked as a refusal";
        } catch (...) {
        }
    }
}

TEST(WriteMappers, WeighedLineIsOneUnitAtItsTotal) {
    // 0.75 kg at 1200 per kg comes to 900, and that total goes out as the price of one unit. Three
    // units at 1200 would amount to 3600 instead.
    OrderItem weighed = line("w");
    weighed.isWeighted = true;
    weighed.weight = 0.75;
    weighed.pricePerKg = 1200.0;
    weighed.unitPrice = 1200.0;
    weighed.quantity = 3;  // stale count from before the weighing: must not be sent
    weighed.totalPrice = 900.0;
    const OrderedJson body = OrderWriteMapper::itemToRequest(weighed).toJson();
    EXPECT_EQ(body["quantity"], 1);
    // Compared as text to pin the form 900.0; comparing JSON numbers would also accept the integer
    // 900.
    EXPECT_EQ(encodeJson(body["unitPrice"]), "900.0");
    EXPECT_EQ(body["weight"], 0.75);
    EXPECT_EQ(body["weighPending"], false);
    // The line's own id stays behind. A line without modifiers still sends the modifier key, with
    // an empty list.
    EXPECT_FALSE(body.contains("id"));
    EXPECT_EQ(encodeJson(body["selectedModifierIds"]), "[]");

    // Marked for weighing later and without a weight so far, so the line goes out as pending.
    OrderItem waiting = line("s");
    waiting.isWeighted = true;
    waiting.pendingWeigh = true;
    EXPECT_EQ(OrderWriteMapper::itemToRequest(waiting).toJson()["weighPending"], true);
    // pendingWeigh is still true at this point, which shows that the presence of a weight
    // overrides the flag.
    waiting.weight = 0.4;
    EXPECT_EQ(OrderWriteMapper::itemToRequest(waiting).toJson()["weighPending"], false)
        << "a line that has its weight no longer waits";

    OrderItem unweighed = line("u");
    unweighed.weight = 0.3;  // not flagged as weighed: sent by count, without a weight
    const OrderedJson plain = OrderWriteMapper::itemToRequest(unweighed).toJson();
    EXPECT_EQ(plain["quantity"], 2);
    EXPECT_FALSE(plain.contains("weight"));
}

TEST(WriteMappers, ModifiersArePricedIntoTheUnitAndListedInOrder) {
    OrderItem item = line("m");
    // Both options belong to one group, yet they must be listed by option id and in the order
    // chosen.
    item.modifiers = {SelectedModifier{.groupId = "g", .optionId = "cheese", .price = 5.0},
                      SelectedModifier{.groupId = "g", .optionId = "sauce", .price = 2.5}};
    // Matches the sum of the option prices, 5.0 + 2.5. On top of the base price of 100.0 it gives
    // the 107.5 expected below, which is per unit and does not depend on the quantity of 2.
    item.modifiersTotal = 7.5;
    const OrderedJson body = OrderWriteMapper::itemToRequest(item).toJson();
    EXPECT_EQ(encodeJson(body["selectedModifierIds"]), R"(["cheese","sauce"])");
    EXPECT_EQ(body["unitPrice"], 107.5);
}

TEST(WriteMappers, OrderCreateSendsDiscountAndDeliveryFeeOnlyWhereTheyApply) {
    struct Case {
        OrderType type;
        double discount;
        double deliveryFee;
        const char* expectedFee;       // JSON text, or nullptr for no key
        const char* expectedDiscount;  // likewise
    };
    // A delivery order sends its fee even when it is zero, while a dine-in order leaves it out
    // even at 5000. A discount goes out when positive: 10 is sent, 0 and -3 are dropped.
    const Case cases[] = {
        {OrderType::delivery, 0.0, 0.0, "0.0", nullptr},
        {OrderType::delivery, 10.0, 5000.0, "5000.0", "10.0"},
        {OrderType::dineIn, 0.0, 5000.0, nullptr, nullptr},
        {OrderType::kiosk, -3.0, 0.0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enumName(c.type)) + " " + std::to_string(c.discount));
        Order o = order(c.type);
        o.discount = c.discount;
        o.deliveryFee = c.deliveryFee;
        const OrderedJson body = OrderWriteMapper::toCreateRequest(o, "s1", "u1").toJson();
        if (c.expectedFee) {
            EXPECT_EQ(encodeJson(body["deliveryFee"]), c.expectedFee);
        } else {
            // The body is const, and indexing a const JSON object by a missing key is not allowed,
            // so absence is tested with contains.
            EXPECT_FALSE(body.contains("deliveryFee"));
        }
        if (c.expectedDiscount) {
            EXPECT_EQ(encodeJson(body["discountAmount"]), c.expectedDiscount);
        } else {
            EXPECT_FALSE(body.contains("discountAmount"));
        }
    }
}

TEST(WriteMappers, OrderCreateCarriesTheOrderAndNotItsLocalBookkeeping) {
    Order o = order(OrderType::kiosk);
    // The status, and further down the total, waiter and sequence, get values on purpose: their
    // absence from the body is then a real check and not the result of empty fields.
    o.status = OrderStatus::paymentWaiting;
    o.tableId = "t1";
    o.note = "eshik oldida";
    o.label = "VIP";
    o.guestCount = 3;
    o.total = 999.0;
    o.waiterId = "w1";
    o.cloudLsn = 42;
    o.items = {line("a"), line("b")};
    // Session and employee come from the arguments. The body must name u1 as the employee and not
    // the order's waiter w1.
    const OrderedJson body = OrderWriteMapper::toCreateRequest(o, "s1", "u1").toJson();
    EXPECT_EQ(body["orderType"], "TAKEAWAY");
    EXPECT_EQ(body["notes"], "eshik oldida");
    EXPECT_EQ(body["displayNumber"], "007");
    EXPECT_EQ(body["cashierSessionId"], "s1");
    EXPECT_EQ(body["employeeId"], "u1");
    EXPECT_EQ(body["items"].size(), 2u);
    // The second line is looked at to show that the lines keep their order.
    EXPECT_EQ(body["items"][1]["productId"], "p-b");
    // The status is among the keys left out, so the cloud does not learn from the create request
    // that the order is waiting for payment.
    for (const char* local : {"status", "total", "waiterId", "cloudLsn", "deviceId", "source"})
        EXPECT_FALSE(body.contains(local)) << local;
}

TEST(WriteMappers, ItemsPayloadTakesTheOrdersNoteAndDiscount) {
    // The note and the discount amount come from the order inside the payload, the percentage and
    // the reason from the payload's own keys. The whole body is compared as text, which also pins
    // the order of the keys and the flags sent as false.
    const OrderedJson body =
        OrderWriteMapper::fromItemsOutboxPayload(
            itemsPayload(R"({"discountPercent":12.5,"cancellationReason":"tugadi"})"))
            .toJson();
    EXPECT_EQ(
        encodeJson(body),
        R"({"items":[{"productId":"p-a","productName":"Dish a","quantity":2,"unitPrice":100.0,"selectedModifierIds":[],"takeaway":false,"weighPending":false}],"notes":"tez","discountPercent":12.5,"discountAmount":15.0,"cancellationReason":"tugadi"})");

    // A percentage given as text is ignored and raises no error, unlike the numeric authorising
    // employee in the decoding test.
    const OrderedJson textPercent =
        OrderWriteMapper::fromItemsOutboxPayload(itemsPayload(R"({"discountPercent":"10"})"))
            .toJson();
    EXPECT_FALSE(textPercent.contains("discountPercent"));
}

TEST(WriteMappers, ItemsRequestPrefersTheGivenValues) {
    Order o = order();
    o.note = "old";
    o.discount = 0.0;
    // With no values passed alongside, the request falls back on the order's own note and
    // discount.
    const UpdateOrderItemsRequest fromOrder = OrderWriteMapper::toItemsRequest(o);
    EXPECT_EQ(fromOrder.notes, "old");
    EXPECT_FALSE(fromOrder.discountAmount) << "a zero discount is not sent";

    // Values passed alongside win over the order: "new" replaces "old", and 7.0 is sent although
    // the order's discount is zero.
    const UpdateOrderItemsRequest given = OrderWriteMapper::toItemsRequest(
        o, {.authorizedByEmployeeId = "boss", .discountAmount = 7.0, .notes = "new"});
    EXPECT_EQ(given.notes, "new");
    EXPECT_EQ(given.discountAmount, 7.0);
    EXPECT_EQ(given.authorizedByEmployeeId, "boss");
}

TEST(WriteMappers, StatusPayloadReadsItsOptionalKeys) {
    // The payload's time has no offset and is read as local, so the zone is pinned: 14:30 in
    // Tashkent, five hours ahead, goes out as 09:30Z.
    ScopedTimeZone zone("Asia/Tashkent");
    const OrderedJson recalled =
        OrderStatusWriteMapper::fromOutboxPayload(
            parse(R"({"orderId":"o1","fromStatus":"paymentWaiting","toStatus":"confirmed",)"
                  R"("employeeId":null,"occurredAt":"2025-03-01T14:30:00.000","eventId":"e1",)"
                  R"("recall":true})"))
            .toJson();
    // The order id, the starting status, the event id and the null employee leave no trace in the
    // body. confirmed becomes NEW, and the recall flag travels beside it.
    EXPECT_EQ(encodeJson(recalled),
              R"({"status":"NEW","occurredAt":"2025-03-01T09:30:00.000Z","recall":true})");

    // An unreadable time costs just its own key; the status change and its reason still go
    // through.
    const OrderedJson unreadableTime =
        OrderStatusWriteMapper::fromOutboxPayload(
            parse(R"({"toStatus":"cancelled","occurredAt":"yesterday","cancellationReason":"x"})"))
            .toJson();
    EXPECT_EQ(encodeJson(unreadableTime), R"({"status":"CANCELLED","cancellationReason":"x"})");

    EXPECT_EQ(
        OrderStatusWriteMapper::fromOutboxPayload(parse(R"({"toStatus":"paymentWaiting"})")).status,
        "READY");
    // Keys the table mapper does not read, a null order and a version among them, cause no
    // refusal.
    EXPECT_EQ(TableStatusWriteMapper::fromOutboxPayload(
                  parse(R"({"tableId":"t1","status":"free","currentOrderId":null,"version":5})"))
                  .status,
              "AVAILABLE");
}

TEST(WriteMappers, OnlyDebtPaymentsSendTheDebtor) {
    // A card payment with the debt fields filled, so that leaving them out depends on the method
    // and not on missing data. Its own session s-own differs from the s1 passed in, which shows
    // that the argument is the one sent.
    Payment payment{.id = "pay1",
                    .orderId = "o1",
                    .cashierSessionId = "s-own",
                    .amount = 50000.0,
                    .method = PaymentType::card,
                    .referenceNumber = "RRN1",
                    .debtorId = "c1",
                    .debtorType = "customer",
                    .debtDueDate = "2025-04-01",
                    .debtNote = "keyin",
                    .createdAt = kNoon};
    const OrderedJson card = PaymentWriteMapper::toCreateRequest(payment, "s1").toJson();
    EXPECT_EQ(
        encodeJson(card),
        R"({"id":"pay1","orderId":"o1","cashierSessionId":"s1","method":"CARD","amount":50000.0,"referenceNumber":"RRN1","createdAt":"2025-03-01T12:00:00.000Z"})");

    // Changing nothing but the method brings the four debt keys into the body.
    payment.method = PaymentType::debt;
    const OrderedJson debt = PaymentWriteMapper::toCreateRequest(payment, "s1").toJson();
    EXPECT_EQ(debt["method"], "DEBT");
    EXPECT_EQ(debt["debtorId"], "c1");
    // The stored text is not turned into CUSTOMER, the word debtorTypeToWire gives for that type.
    EXPECT_EQ(debt["debtorType"], "customer") << "sent as stored";
    EXPECT_EQ(debt["debtDueDate"], "2025-04-01");
    EXPECT_EQ(debt["debtNote"], "keyin");
}

TEST(WriteMappers, SessionsOpenAndClose) {
    // New York is five hours behind UTC on this date, before daylight saving begins, so a close at
    // 20:00 falls on the next UTC day.
    ScopedTimeZone zone("America/New_York");
    // The drawer was counted and found empty, which must not be taken for a missing count.
    // Expected cash and variance are filled to show that neither is sent.
    const Shift shift{.id = "s1",
                      .shiftNumber = "",
                      .userId = "u1",
                      .startTime = localAt(2025, 3, 1, 8),
                      .endTime = localAt(2025, 3, 1, 20),
                      .beginningCash = 100.0,
                      .expectedCash = 300.0,
                      .actualCash = 0.0,
                      .variance = -300.0,
                      .closeNote = "bo'sh",
                      .deviceId = "dev-1",
                      .accountingDate = localAt(2025, 3, 1)};
    // The accounting date goes out as a plain local day, while openedAt is converted: 08:00
    // becomes 13:00Z. The empty shift number is left out.
    EXPECT_EQ(
        encodeJson(SessionWriteMapper::toOpenRequest(shift).toJson()),
        R"({"id":"s1","employeeId":"u1","openingCash":100.0,"deviceId":"dev-1","openedAt":"2025-03-01T13:00:00.000Z","accountingDate":"2025-03-01"})");
    // 20:00 on 1 March becomes 01:00Z on 2 March. leftInDrawer was not set and so has no key in
    // the body.
    EXPECT_EQ(encodeJson(SessionWriteMapper::toCloseRequest(shift).toJson()),
              R"({"actualCash":0.0,"notes":"bo'sh","closedAt":"2025-03-02T01:00:00.000Z"})");
}

TEST(WriteMappers, CashMovementAndCustomerLeaveOutWhatTheCloudKeeps) {
    // The type's name and the direction of the movement are filled but not sent, which leaves
    // movementTypeId as the one key that tells what kind of movement it was.
    const CashMovement movement{.id = "m1",
                                .cashierSessionId = "s1",
                                .movementTypeId = "t-in",
                                .movementTypeName = "Kirim",
                                .operation = CashMovementOperation::deposit,
                                .amount = 20000.0,
                                .performedBy = "u1",
                                .occurredAt = kNoon};
    EXPECT_EQ(
        encodeJson(CashMovementWriteMapper::toCreateRequest(movement).toJson()),
        R"({"id":"m1","cashierSessionId":"s1","movementTypeId":"t-in","amount":20000.0,"occurredAt":"2025-03-01T12:00:00.000Z","performedBy":"u1"})");

    // Visit count, total spent and update time are filled but must be missing from the body, while
    // the group and the creation time are sent.
    const Customer customer{.id = "c1",
                            .name = "Dilnoza",
                            .phone = "+998901234567",
                            .visitCount = 9,
                            .totalSpent = 1e6,
                            .customerGroup = "VIP",
                            .createdAt = kNoon,
                            .updatedAt = kNoon};
    EXPECT_EQ(
        encodeJson(CustomerWriteMapper::toCreateRequest(customer).toJson()),
        R"({"id":"c1","name":"Dilnoza","phone":"+998901234567","customerGroup":"VIP","createdAt":"2025-03-01T12:00:00.000Z"})");
}

TEST(WriteMappers, ReservationGoesAtItsLocalStartWithAWholeDeposit) {
    // The local day and the text 19:30 are joined in this zone before conversion. Tashkent is five
    // hours ahead, which gives 14:30Z.
    ScopedTimeZone zone("Asia/Tashkent");
    Reservation r{.id = "r1",
                  .deviceId = "dev-1",
                  .customerName = "Aziz",
                  .customerPhone = "",
                  .date = localAt(2025, 3, 1),
                  .time = "19:30",
                  .guestCount = 6,
                  .tableIds = {"t1"},
                  .durationMinutes = 90,
                  .depositAmount = 125.5,
                  .status = "confirmed",
                  .createdAt = kNoon,
                  .updatedAt = kNoon};
    // An empty phone is sent as an empty string and not dropped. The status is not part of this
    // body; it has a request of its own, built by toStatusRequest.
    EXPECT_EQ(
        encodeJson(ReservationWriteMapper::toCreateRequest(r).toJson()),
        R"({"id":"r1","tableIds":["t1"],"guestName":"Aziz","guestPhone":"","partySize":6,"reservedAt":"2025-03-01T14:30:00.000Z","duration":90,"deposit":126,"deviceId":"dev-1","createdAt":"2025-03-01T12:00:00.000Z"})");

    // Halves round away from zero: 124.5 gives 125, where rounding to even would give 124, and
    // -0.5 gives -1. The 125.49 case shows that a smaller fraction goes down.
    const std::pair<double, std::int64_t> deposits[] = {
        {124.5, 125}, {125.49, 125}, {-0.5, -1}, {0.0, 0}};
    for (const auto& [amount, whole] : deposits) {
        r.depositAmount = amount;
        EXPECT_EQ(ReservationWriteMapper::toCreateRequest(r).deposit, whole) << amount;
    }
    EXPECT_EQ(ReservationWriteMapper::toStatusRequest("no-show").status, "NO_SHOW");
}

}  // namespace
}  // namespace kelmor
