// The write bodies the outbox sends, compared as the exact text the cloud receives: key order
// with keys left out in between, reals that keep one decimal place, integers that stay
// integers, times in UTC with milliseconds, and calendar dates that never move with the zone.
#include "api_client/src/models/requests/close_session_request.h"
#include "api_client/src/models/requests/create_back_office_room_request.h"
#include "api_client/src/models/requests/create_cash_movement_request.h"
#include "api_client/src/models/requests/create_customer_request.h"
#include "api_client/src/models/requests/create_debt_repayment_request.h"
#include "api_client/src/models/requests/create_order_request.h"
#include "api_client/src/models/requests/create_payment_request.h"
#include "api_client/src/models/requests/create_reservation_request.h"
#include "api_client/src/models/requests/open_session_request.h"
#include "api_client/src/models/requests/order_field_requests.h"
#include "api_client/src/models/requests/status_update_requests.h"
#include "api_client/src/models/requests/update_order_items_request.h"
#include "api_client/src/models/requests/update_order_status_request.h"
#include "core/utils/encoding_error.h"
#include "core/utils/json_text.h"
#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace kelmor {
namespace {

using test::localAt;
using test::ScopedTimeZone;

// 2025-03-01T09:15:00Z.
const DateTime kUtcMorning = DateTime::fromEpochSeconds(1'740'820'500, /*utc=*/true);

// Sets four fields and leaves the rest at their defaults. The order create case shows what that
// means on the wire: an empty modifier list and two false flags are still written, while the unset
// optional values have no key. Changing a value here changes that expected text too.
CreateOrderItemRequest plainLine() {
    return CreateOrderItemRequest{
        .productId = "p1", .productName = "Osh", .quantity = 2, .unitPrice = 150.0};
}

TEST(WriteRequests, GoldenBodies) {
    struct Case {
        const char* name;
        // A function instead of a ready body, so that the request is built and encoded inside the
        // loop, where the trace with the case name is already in place.
        std::function<OrderedJson()> body;
        const char* expected;
    };
    // An unset value takes one of three forms, and the cases pin which field uses which: most keys
    // are left out, a cleared label is sent as null, and an empty note or guest phone is sent as
    // "". Moving a field from one form to another changes the text the cloud receives.
    const Case cases[] = {
        {"close session with only the counted cash",
         [] { return CloseSessionRequest{.actualCash = 250.0}.toJson(); },
         R"({"actualCash":250.0})"},
        {"close session with every key",
         [] {
             // Zero counted cash is a real count and is written as 0.0; being zero does not make a
             // key disappear. The real with a fraction, 50000.5, gets no extra digits.
             return CloseSessionRequest{
                 .actualCash = 0.0, .notes = "ok", .leftInDrawer = 50000.5, .closedAt = kUtcMorning}
                 .toJson();
         },
         R"({"actualCash":0.0,"notes":"ok","leftInDrawer":50000.5,"closedAt":"2025-03-01T09:15:00.000Z"})"},
        {"status change without recall writes no recall key",
         [] { return UpdateOrderStatusRequest{.status = "READY"}.toJson(); },
         R"({"status":"READY"})"},
        {"recall is the last key, after the keys left out",
         [] {
             // The recall key appears because the flag is true. The READY case above leaves the
             // flag alone and gets no key at all, not "recall":false.
             return UpdateOrderStatusRequest{
                 .status = "NEW", .occurredAt = kUtcMorning, .recall = true}
                 .toJson();
         },
         R"({"status":"NEW","occurredAt":"2025-03-01T09:15:00.000Z","recall":true})"},
        {"status change with a reason",
         [] {
             // No time is given here, so "occurredAt" is left out instead of being filled with the
             // current time.
             return UpdateOrderStatusRequest{.status = "CANCELLED",
                                             .cancellationReason = "mijoz ketdi"}
                 .toJson();
         },
         R"({"status":"CANCELLED","cancellationReason":"mijoz ketdi"})"},
        {"label cleared is written as null", [] { return UpdateOrderLabelRequest{}.toJson(); },
         R"({"label":null})"},
        {"empty note", [] { return UpdateOrderNotesRequest{}.toJson(); }, R"({"notes":""})"},
        {"guests", [] { return UpdateOrderGuestsRequest{.guestCount = 4}.toJson(); },
         R"({"guestCount":4})"},
        {"money 150 keeps a decimal place, 0.5 stays as it is",
         [] {
             // The amount is a whole number held in a double. It must leave as 150.0, since a bare
             // 150 would be an integer in the text.
             return CreateCashMovementRequest{.id = "m1",
                                              .cashierSessionId = "s1",
                                              .movementTypeId = "t1",
                                              .amount = 150.0,
                                              .occurredAt = kUtcMorning}
                 .toJson();
         },
         R"({"id":"m1","cashierSessionId":"s1","movementTypeId":"t1","amount":150.0,"occurredAt":"2025-03-01T09:15:00.000Z"})"},
        {"a fraction of a sum",
         [] {
             return CreatePaymentRequest{.id = "pay1",
                                         .orderId = "o1",
                                         .cashierSessionId = "s1",
                                         .method = "CASH",
                                         .amount = 0.5,
                                         .createdAt = kUtcMorning}
                 .toJson();
         },
         R"({"id":"pay1","orderId":"o1","cashierSessionId":"s1","method":"CASH","amount":0.5,"createdAt":"2025-03-01T09:15:00.000Z"})"},
        {"the deposit is an integer and an empty phone is still sent",
         [] {
             // The deposit shows the opposite of the money fields: it is an integer and goes out
             // as 700, with no decimal place. The guest phone is never set here, yet its key is
             // written with an empty text, so it is not treated like the optional keys.
             return CreateReservationRequest{.id = "r1",
                                             .tableIds = {"t1", "t2"},
                                             .guestName = "Aziz",
                                             .partySize = 4,
                                             .reservedAt = kUtcMorning,
                                             .duration = 90,
                                             .deposit = 700,
                                             .deviceId = "dev-1",
                                             .createdAt = kUtcMorning}
                 .toJson();
         },
         R"({"id":"r1","tableIds":["t1","t2"],"guestName":"Aziz","guestPhone":"","partySize":4,"reservedAt":"2025-03-01T09:15:00.000Z","duration":90,"deposit":700,"deviceId":"dev-1","createdAt":"2025-03-01T09:15:00.000Z"})"},
        {"a session without a number writes no shiftNumber",
         [] {
             // Neither the shift number nor the accounting date is set, and both keys are absent
             // from the expected text. The test of calendar dates further down covers the same
             // request with both present.
             return OpenSessionRequest{.id = "s1",
                                       .employeeId = "u1",
                                       .openingCash = 100000.0,
                                       .deviceId = "dev-1",
                                       .openedAt = kUtcMorning}
                 .toJson();
         },
         R"({"id":"s1","employeeId":"u1","openingCash":100000.0,"deviceId":"dev-1","openedAt":"2025-03-01T09:15:00.000Z"})"},
        {"order create keeps its key order with keys left out between, items last",
         [] {
             // A delivery fee of 0.0 was set, so it is written, unlike the optional values nobody
             // set. The lines come after both times, and each line is an object with its own key
             // order, nested in the same text.
             return CreateOrderRequest{.id = "o1",
                                       .orderType = "DINE_IN",
                                       .cashierSessionId = "s1",
                                       .employeeId = "u1",
                                       .customerName = "Aziz",
                                       .deliveryFee = 0.0,
                                       .createdAt = kUtcMorning,
                                       .updatedAt = kUtcMorning,
                                       .items = {plainLine()}}
                 .toJson();
         },
         R"({"id":"o1","orderType":"DINE_IN","cashierSessionId":"s1","employeeId":"u1","customerName":"Aziz","deliveryFee":0.0,"createdAt":"2025-03-01T09:15:00.000Z","updatedAt":"2025-03-01T09:15:00.000Z","items":[{"productId":"p1","productName":"Osh","quantity":2,"unitPrice":150.0,"selectedModifierIds":[],"takeaway":false,"weighPending":false}]})"},
        {"items body with no lines",
         [] { return UpdateOrderItemsRequest{.discountPercent = 10.0}.toJson(); },
         R"({"items":[],"discountPercent":10.0})"},
        {"a line with every key",
         [] {
             // With every field set, this case fixes the complete key order of a line, which the
             // shorter line in the order create case can show only in part. The weight of 0.75
             // stands next to a quantity that stays the integer 1, and a false "weighPending" is
             // still written between them and the combo keys.
             return CreateOrderItemRequest{.productId = "p1",
                                           .productName = "Set",
                                           .quantity = 1,
                                           .unitPrice = 900.0,
                                           .notes = "achchiq",
                                           .variantId = "v1",
                                           .selectedModifierIds = {"m1", "m2"},
                                           .takeaway = true,
                                           .guestNo = 2,
                                           .weight = 0.75,
                                           .weighPending = false,
                                           .comboId = "c1",
                                           .comboInstanceId = "ci1",
                                           .comboName = "Tushlik",
                                           .comboSlotId = "slot1",
                                           .listPrice = 1000.0}
                 .toJson();
         },
         R"({"productId":"p1","productName":"Set","quantity":1,"unitPrice":900.0,"notes":"achchiq","variantId":"v1","selectedModifierIds":["m1","m2"],"takeaway":true,"guestNo":2,"weight":0.75,"weighPending":false,"comboId":"c1","comboInstanceId":"ci1","comboName":"Tushlik","comboSlotId":"slot1","listPrice":1000.0})"},
        {"debt repayment",
         [] {
             // The method is not given, but the body says "CASH": that is the default of a
             // repayment, and changing it would alter what is sent for every caller that leaves
             // the field out.
             return CreateDebtRepaymentRequest{.id = "d1",
                                               .debtorId = "c1",
                                               .debtorType = "CUSTOMER",
                                               .amount = 20000.0,
                                               .employeeId = "u1",
                                               .occurredAt = kUtcMorning}
                 .toJson();
         },
         R"({"id":"d1","debtorId":"c1","debtorType":"CUSTOMER","amount":20000.0,"method":"CASH","employeeId":"u1","occurredAt":"2025-03-01T09:15:00.000Z"})"},
        {"customer",
         [] {
             return CreateCustomerRequest{
                 .id = "c1", .name = "Dilnoza", .email = "d@x.uz", .createdAt = kUtcMorning}
                 .toJson();
         },
         R"({"id":"c1","name":"Dilnoza","email":"d@x.uz","createdAt":"2025-03-01T09:15:00.000Z"})"},
        {"table status", [] { return UpdateTableStatusRequest{.status = "AVAILABLE"}.toJson(); },
         R"({"status":"AVAILABLE"})"},
        {"reservation status",
         [] { return UpdateReservationStatusRequest{.status = "NO_SHOW"}.toJson(); },
         R"({"status":"NO_SHOW"})"},
        {"back-office room", [] { return CreateBackOfficeRoomRequest{.name = "Umumiy"}.toJson(); },
         R"({"name":"Umumiy"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoded text is compared, not the JSON values, because nlohmann treats 150 and 150.0
        // as equal numbers. A value comparison would miss a real that had lost its decimal place.
        EXPECT_EQ(encodeJson(c.body()), c.expected);
        EXPECT_EQ(encodeJson(c.body()), encodeJson(c.body())) << "toJson must not change the value";
    }
}

TEST(WriteRequests, LocalTimesTravelInUtcWithTheirMicroseconds) {
    // The zone has to be in place before localAt is called, so that 14:30 means Tashkent time. At
    // UTC+5 that is 09:30Z, whatever zone the machine running the test is in.
    ScopedTimeZone zone("Asia/Tashkent");
    const UpdateOrderStatusRequest atHalfPastTwo{.status = "NEW",
                                                 .occurredAt = localAt(2025, 3, 1, 14, 30)};
    EXPECT_EQ(atHalfPastTwo.toJson()["occurredAt"], "2025-03-01T09:30:00.000Z");

    // The fraction has three digits when the microseconds are zero, as in the .000Z above, and
    // grows to six when they are needed: 123456 microseconds become .123456Z. Nothing is cut to
    // milliseconds.
    const UpdateOrderStatusRequest withMicros{.status = "NEW",
                                              .occurredAt = localAt(2025, 3, 1, 14, 30, 0, 123456)};
    EXPECT_EQ(withMicros.toJson()["occurredAt"], "2025-03-01T09:30:00.123456Z");
}

TEST(WriteRequests, AccountingDateIsTheCalendarDayWhateverTheZone) {
    // The zones lie on both sides of UTC. Local midnight of 1 March is 19:00Z on 28 February in
    // Tashkent and 05:00Z on 1 March in New York, so a date taken from the UTC instant would be a
    // day early in Tashkent.
    for (const char* tz : {"Asia/Tashkent", "America/New_York", "UTC"}) {
        SCOPED_TRACE(tz);
        // Set anew in each pass and ahead of both localAt calls, so the opening time and the
        // accounting date belong to the zone being tested.
        ScopedTimeZone zone(tz);
        // The opening time is an instant and its UTC text differs from zone to zone: 08:00 is
        // 03:00Z in Tashkent and 13:00Z in New York. The accounting date comes from the same kind
        // of value but is written as a plain day, which is why the checks below expect one text
        // for all three zones.
        const OpenSessionRequest open{.id = "s1",
                                      .employeeId = "u1",
                                      .deviceId = "dev-1",
                                      .openedAt = localAt(2025, 3, 1, 8),
                                      .accountingDate = localAt(2025, 3, 1),
                                      .shiftNumber = "S-20250301-1"};
        const OrderedJson body = open.toJson();
        EXPECT_EQ(body["accountingDate"], "2025-03-01");
        EXPECT_EQ(body["shiftNumber"], "S-20250301-1");
    }
}

// JSON has no form for NaN or infinity, and nlohmann would write either one as null. The cloud
// would then receive an amount that looks missing, so the request has to fail instead.
TEST(WriteRequests, AnAmountWithoutJsonFormIsRefusedNotWrittenAsNull) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // The error comes from toJson itself, before any text is encoded, so no half-valid body
        // exists that could be stored or sent.
        EXPECT_THROW(CloseSessionRequest{.actualCash = bad}.toJson(), EncodingError);
        // The line starts out valid, so the weight alone causes the refusal. It is an optional
        // value, which shows that the check covers optional reals once they are set, not just
        // required amounts.
        CreateOrderItemRequest line = plainLine();
        line.weight = bad;
        EXPECT_THROW(line.toJson(), EncodingError);
    }
}

}  // namespace
}  // namespace kelmor
