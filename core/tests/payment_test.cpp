/*
 * Checks that a payment survives the trip from JSON text to a record and back, and that bad values
 * are refused with an exact message and path. A minimal JSON text and a fully filled debt payment
 * are the two starting points; the tests derive their variations from these. The JSON tests run in
 * a fixed time zone because some of the times carry no zone, while the value tests look at
 * copying, equality and the text form.
 */
#include "core/models/payment.h"

#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/local_time.h"
#include "tests/support/record_print.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

// Holds just the keys without which a payment does not read. createdAt has no zone suffix, so it
// is a local time.
constexpr const char* kMinimalPayment =
    R"({"id":"p1","deviceId":"d1","orderId":"o1","amount":500,"method":"cash",)"
    R"("createdAt":"2024-03-01T10:00:00"})";

using test::at;

// The two times differ in kind on purpose: createdAt is UTC with 250 microseconds, syncedAt is
// local. A codec that dropped the zone kind or the microseconds would therefore fail the round
// trip.
Payment debtPayment() {
    return Payment{
        .id = "p2",
        .deviceId = "d1",
        .orderId = "o1",
        .cashierSessionId = "s1",
        .amount = 120000.5,
        .method = PaymentType::debt,
        .receivedAmount = 150000.0,
        .changeAmount = 29999.5,
        .cardType = "UZCARD",
        .referenceNumber = "RRN-77",
        .personName = "Aziza",
        .debtorId = "c9",
        .debtorType = "EMPLOYEE",
        .debtDueDate = "2024-05-01",
        .debtNote = "until payday",
        .createdAt = at("2024-03-01T10:00:00.000250Z"),
        .syncedAt = at("2024-03-01T10:01:00"),
    };
}

// Sets the process time zone for each test, as GoogleTest builds a new fixture every time. In the
// POSIX form the sign is reversed, so "UZT-5" is five hours ahead of UTC.
class PaymentJson : public ::testing::Test {
protected:
    test::ScopedTimeZone zone_{"UZT-5"};
};

TEST_F(PaymentJson, MinimalPaymentIsWrittenWithEveryKey) {
    const Payment p = Payment::fromJson(OrderedJson::parse(kMinimalPayment));
    EXPECT_EQ(p.amount, 500.0);
    EXPECT_EQ(p.method, PaymentType::cash);
    EXPECT_FALSE(p.cashierSessionId || p.receivedAmount || p.syncedAt || p.debtorType);
    // The comparison is on text, so key order counts too. The whole number 500 is written as
    // 500.0, and the local time gains milliseconds but no Z.
    EXPECT_EQ(encodeJson(p.toJson()),
              R"({"id":"p1","deviceId":"d1","orderId":"o1","cashierSessionId":null,)"
              R"("amount":500.0,"method":"cash","receivedAmount":null,"changeAmount":null,)"
              R"("cardType":null,"referenceNumber":null,"personName":null,"debtorId":null,)"
              R"("debtorType":null,"debtDueDate":null,"debtNote":null,)"
              R"("createdAt":"2024-03-01T10:00:00.000","syncedAt":null})");
}

TEST_F(PaymentJson, RoundTripKeepsEveryFieldAndZoneKind) {
    const Payment p = debtPayment();
    // Going through encoded text rather than the JSON object also covers how numbers and times are
    // printed and parsed.
    const Payment back = Payment::fromJson(OrderedJson::parse(encodeJson(p.toJson())));
    EXPECT_EQ(back, p);
    EXPECT_TRUE(back.createdAt.isUtc());
    EXPECT_FALSE(back.syncedAt->isUtc());
    // The debt texts are carried as they are, not checked.
    OrderedJson j = p.toJson();
    j["debtorType"] = "someone";
    j["debtDueDate"] = "next week";
    EXPECT_EQ(Payment::fromJson(j).debtDueDate, "next week");
}

TEST_F(PaymentJson, DecodingErrors) {
    struct Case {
        const char* patch;  // keys replaced in the minimal payment
        const char* message;
        const char* path;
    };
    // Names of methods are case-sensitive. A null method lists the supported values, whereas a
    // null amount gets the plain "required" message.
    const Case cases[] = {
        {R"({"method":"CASH"})",
         "`CASH` is not one of the supported values: cash, card, transfer, payme, click, debt, "
         "aggregator",
         "method"},
        {R"({"method":null})",
         "A value must be provided. Supported values: cash, card, transfer, payme, click, debt, "
         "aggregator",
         "method"},
        {R"({"amount":null})", "\"amount\" is required but missing or null", "amount"},
        {R"({"amount":"500"})", "\"amount\" must be a number, got string", "amount"},
        {R"({"createdAt":"01.03.2024"})",
         "\"createdAt\" is not an ISO-8601 date-time: \"01.03.2024\"", "createdAt"},
        {R"({"debtorType":5})", "\"debtorType\" must be a string, got number", "debtorType"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        OrderedJson j = OrderedJson::parse(kMinimalPayment);
        // Replaces or adds top-level keys: debtorType, for one, is not in the minimal text. The
        // text is parsed anew for each case, so patches do not pile up.
        j.update(OrderedJson::parse(c.patch));
        const auto error = test::decodingErrorOf([&] { Payment::fromJson(j); });
        // Ends the test here when nothing was thrown, before the empty optional is dereferenced
        // below.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.path);
    }
}

TEST(PaymentValue, CopyWithAndTextForm) {
    const Payment p = debtPayment();
    EXPECT_EQ(p.copyWith(), p);
    // The callback edits the copy and p stays as it was, so setting the session back to "s1" must
    // give an equal payment.
    const Payment moved = p.copyWith([](Payment& x) { x.cashierSessionId = "s2"; });
    EXPECT_NE(moved, p);
    EXPECT_EQ(moved.copyWith([](Payment& x) { x.cashierSessionId = "s1"; }), p);
    EXPECT_EQ(p.copyWith([](Payment& x) { x.syncedAt.reset(); }).syncedAt, std::nullopt);

    const std::string text = p.toString();
    // Searching backwards from position 0 can match at the start and nowhere else, which makes
    // this a prefix check.
    EXPECT_EQ(text.rfind("Payment(id: p2, deviceId: d1, orderId: o1, cashierSessionId: s1, "
                         "amount: 120000.5, method: PaymentType.debt, ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("createdAt: 2024-03-01 10:00:00.000250Z"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelmor
