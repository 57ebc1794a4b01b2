/*
 * Pins the exact JSON text of debt entries and debtor summaries, the words the money enums accept,
 * and the choice of the due date that matters for a debtor's open balance. Entries go from text
 * through fromJson, which takes a clock, to fields and back through toJson and encodeJson, so key
 * order and number format count as well as values. Day fields and local times depend on the
 * process time zone, which the JSON tests therefore set to UTC+5 first. The due-date tests use a
 * separate fixture with two charges and need no JSON.
 */
#include "core/models/debt_charge.h"
#include "core/models/debt_transaction.h"
#include "core/models/debtor_summary.h"

#include "core/enums/cash_movement_operation.h"
#include "core/enums/debtor_status.h"
#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelmor {
namespace {

using test::at;

// The zone is declared before the clock because members are built in that order and at() turns
// local text into an instant. Swapped, noon would be computed under whatever zone the machine has,
// and the 07:00Z expected below would fail elsewhere.
class DebtTransactionJson : public ::testing::Test {
protected:
    // POSIX zone strings count hours west of Greenwich as positive, so "UZT-5" is five hours ahead
    // of UTC.
    test::ScopedTimeZone zone_{"UZT-5"};
    test::FixedClock clock_{at("2024-06-01T12:00:00")};

    // Passing the fixed clock makes a missing occurredAt predictable: fromJson fills it from
    // clock_ and not from the system time.
    DebtTransaction read(const char* json) const {
        return DebtTransaction::fromJson(OrderedJson::parse(json), clock_);
    }
};

TEST_F(DebtTransactionJson, MinimalEntryIsAChargeAtTheClocksTime) {
    // The integer 100 comes back as 100.0 because the amount is held as a double, and optional
    // fields that were not given leave no key behind.
    const DebtTransaction t = read(R"({"id":"e1","amount":100})");
    EXPECT_EQ(t.direction, DebtDirection::charge);
    EXPECT_EQ(t.occurredAt, clock_.now());
    EXPECT_FALSE(t.debtorType.has_value());
    // 12:00 local in UTC+5.
    EXPECT_EQ(encodeJson(t.toJson()), R"({"id":"e1","direction":"CHARGE","amount":100.0,)"
                                      R"("occurredAt":"2024-06-01T07:00:00.000Z"})");
}

TEST_F(DebtTransactionJson, FullEntryRoundTrips) {
    // Comparing whole strings works because this text is already in written form: keys in toJson's
    // order, the instant in UTC with milliseconds, the due date as a bare day. Moving a key here
    // or in toJson breaks the test.
    const char* text =
        R"({"id":"e2","direction":"REPAYMENT","debtorId":"c9","debtorType":"EMPLOYEE",)"
        R"("amount":50000.5,"orderId":"o1","paymentId":"p1","method":"cash",)"
        R"("cashierSessionId":"s1","employeeId":"u1","occurredAt":"2024-03-01T05:00:00.000Z",)"
        R"("dueDate":"2024-05-01","note":"part one"})";
    EXPECT_EQ(encodeJson(read(text).toJson()), text);
}

TEST_F(DebtTransactionJson, Words) {
    struct Case {
        const char* json;
        DebtDirection direction;
        std::optional<DebtorType> debtorType;
    };
    // Words match whatever their case, and a null direction counts as a missing one, which means a
    // charge.
    const Case cases[] = {
        {R"({"id":"e","direction":"repayment"})", DebtDirection::repayment, std::nullopt},
        {R"({"id":"e","direction":"Payroll_Deduction"})", DebtDirection::payrollDeduction,
         std::nullopt},
        {R"({"id":"e","direction":null,"debtorType":"employee"})", DebtDirection::charge,
         DebtorType::employee},
        // Who owes is not a direction of money: an unknown debtor type reads as a customer.
        {R"({"id":"e","direction":"REVERSAL","debtorType":"staff"})", DebtDirection::reversal,
         DebtorType::customer},
        {R"({"id":"e","debtorType":""})", DebtDirection::charge, DebtorType::customer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const DebtTransaction t = read(c.json);
        EXPECT_EQ(t.direction, c.direction);
        EXPECT_EQ(t.debtorType, c.debtorType);
        // The key follows the presence of a type, not whether its word was known: "staff" becomes
        // a customer and is still written, while an entry without a type stays without one.
        EXPECT_EQ(t.toJson().contains("debtorType"), c.debtorType.has_value());
    }
}

// A direction that names nothing must not be booked as a charge: the entry is refused.
TEST_F(DebtTransactionJson, DecodingErrors) {
    struct Case {
        const char* json;
        const char* message;
        const char* path;
    };
    // The path must name the offending key. A wrong JSON type is reported with both the expected
    // and the actual type, and an unknown direction with the list of wire words in declaration
    // order.
    const Case cases[] = {
        {R"({"id":"e","direction":"REFUND"})",
         "`REFUND` is not one of the supported values: CHARGE, REPAYMENT, REVERSAL, "
         "PAYROLL_DEDUCTION",
         "direction"},
        {R"({"id":"e","direction":""})",
         "`` is not one of the supported values: CHARGE, REPAYMENT, REVERSAL, PAYROLL_DEDUCTION",
         "direction"},
        {R"({"id":"e","direction":2})", "\"direction\" must be a string, got number", "direction"},
        {R"({"direction":"CHARGE"})", "\"id\" is required but missing or null", "id"},
        {R"({"id":"e","debtorType":1})", "\"debtorType\" must be a string, got number",
         "debtorType"},
        {R"({"id":"e","amount":"1"})", "\"amount\" must be a number, got string", "amount"},
        {R"({"id":"e","method":["cash"]})", "\"method\" must be a string, got array", "method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Decoding happens inside the lambda so the exception can be captured and its message and
        // path compared.
        const auto error = test::decodingErrorOf([&] { read(c.json); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.path);
    }
}

// Unlike the direction or the amount, a due date that cannot be read is no error: "1 May" leaves
// the field absent and the entry is still accepted.
TEST_F(DebtTransactionJson, DueDateIsADay) {
    struct Case {
        const char* dueDate;
        const char* written;  // null: absent
    };
    const Case cases[] = {
        {"2024-05-01", "2024-05-01"},
        // 20:00 UTC is 01:00 of the next day in UTC+5: the local date counts.
        {"2024-04-30T20:00:00Z", "2024-05-01"},
        {"0900-01-02", "0900-01-02"},
        {"", nullptr},
        {"1 May", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dueDate);
        OrderedJson j = OrderedJson::parse(R"({"id":"e"})");
        // The value is set on a parsed object so that one loop can feed every form of the date
        // through the same fromJson call.
        j["dueDate"] = c.dueDate;
        const DebtTransaction t = DebtTransaction::fromJson(j, clock_);
        if (c.written == nullptr) {
            EXPECT_FALSE(t.dueDate.has_value());
            EXPECT_FALSE(t.toJson().contains("dueDate"));
            continue;
        }
        ASSERT_TRUE(t.dueDate.has_value());
        // The day is kept as a local time, so toJson can write its date without shifting it
        // through UTC.
        EXPECT_FALSE(t.dueDate->isUtc());
        EXPECT_EQ(t.toJson().at("dueDate"), c.written);
    }
    // A due date is local midnight. In UTC+5 that is 2024-04-30T19:00:00Z, whose UTC date is
    // already the day before, so both reading and writing have to stay on the local calendar.
    const DebtTransaction t = read(R"({"id":"e","dueDate":"2024-05-01"})");
    EXPECT_EQ(*t.dueDate, at("2024-05-01T00:00:00"));
}

TEST(DebtorSummaryJson, LastActivityIsAlwaysWrittenOtherAbsentKeysNot) {
    test::ScopedTimeZone zone{"UZT-5"};
    // With no activity the key is still there as null, whereas name, oldestDueDate and the settled
    // fields vanish when unset. The untouched totalRepaid is written as 0.0 and the debtor type as
    // CUSTOMER.
    DebtorSummary s{.debtorId = "c9", .balance = 150.0, .totalCharged = 150.0};
    EXPECT_EQ(encodeJson(s.toJson()),
              R"({"debtorId":"c9","debtorType":"CUSTOMER","balance":150.0,"lastActivityAt":null,)"
              R"("totalCharged":150.0,"totalRepaid":0.0})");

    // Two time formats meet in one object: lastActivityAt and settledAt become UTC instants (10:00
    // local is 05:00Z), while oldestDueDate stays a plain local day.
    s = DebtorSummary{.debtorId = "u1",
                      .debtorType = DebtorType::employee,
                      .balance = 0.0,
                      .lastActivityAt = at("2024-03-01T10:00:00"),
                      .name = "Aziza",
                      .oldestDueDate = at("2024-05-01"),
                      .totalCharged = 100.0,
                      .totalRepaid = 100.0,
                      .settledAt = at("2024-03-02T10:00:00"),
                      .settledByEmployeeId = "u2",
                      .settledByName = "Bobur"};
    EXPECT_EQ(encodeJson(s.toJson()),
              R"({"debtorId":"u1","debtorType":"EMPLOYEE","balance":0.0,)"
              R"("lastActivityAt":"2024-03-01T05:00:00.000Z","name":"Aziza",)"
              R"("oldestDueDate":"2024-05-01","totalCharged":100.0,"totalRepaid":100.0,)"
              R"("settledAt":"2024-03-02T05:00:00.000Z","settledByEmployeeId":"u2",)"
              R"("settledByName":"Bobur"})");
}

// Status, debtor type and cash operation words that are not known yield a default member here, so
// callers get no sign that the text was wrong.
TEST(MoneyWireWords, LenientParsersAndTextForms) {
    EXPECT_EQ(parseDebtorStatus("settled"), DebtorStatus::settled);
    EXPECT_EQ(parseDebtorStatus("ALL"), DebtorStatus::all);
    // Both an unknown status and an absent one mean open, not all.
    EXPECT_EQ(parseDebtorStatus("closed"), DebtorStatus::open);
    EXPECT_EQ(parseDebtorStatus(std::nullopt), DebtorStatus::open);
    EXPECT_EQ(parseDebtorType("Employee"), DebtorType::employee);
    EXPECT_EQ(parseDebtorType("staff"), DebtorType::customer);
    EXPECT_EQ(parseDebtDirection("reversal"), DebtDirection::reversal);
    EXPECT_EQ(parseDebtDirection(""), DebtDirection::charge);
    EXPECT_EQ(parseCashMovementOperation("REVENUE_WITHDRAWAL"),
              CashMovementOperation::revenueWithdrawal);
    // An unknown operation is taken as money leaving the drawer, which lowers the expected cash.
    EXPECT_EQ(parseCashMovementOperation("REFUND"), CashMovementOperation::withdrawal);
    // The text form is the C++ type and member name, distinct from wire words such as
    // PAYROLL_DEDUCTION.
    EXPECT_EQ(enumText(DebtDirection::payrollDeduction), "DebtDirection.payrollDeduction");
    EXPECT_EQ(enumText(CashMovementOperation::revenueWithdrawal),
              "CashMovementOperation.revenueWithdrawal");
    EXPECT_EQ(enumText(DebtorStatus::all), "DebtorStatus.all");
    EXPECT_EQ(enumText(DebtorType::employee), "DebtorType.employee");
}

class OldestUnsettledDueDate : public ::testing::Test {
protected:
    // The charges have different due days, so the returned date tells which of them was found to
    // be unpaid.
    const DateTime day1 = at("2024-05-01");
    const DateTime day2 = at("2024-05-02");
    // A (100) is the older charge, B (50) the newer.
    std::vector<DebtCharge> charges(bool sameInstant = false) const {
        // The newer charge is listed first on purpose: a search that trusted the list order would
        // pick the wrong one.
        return {DebtCharge{"B", 50.0,
                           at(sameInstant ? "2024-03-01T09:00:00" : "2024-03-02T09:00:00"), day2},
                DebtCharge{"C", 100.0, at("2024-03-01T09:00:00"), day1}};
    }
};

TEST_F(OldestUnsettledDueDate, RepaymentsGoToTheOldestChargeFirst) {
    struct Case {
        double balance;
        bool sameInstant;
        std::optional<DateTime> due;
    };
    // Repaid money is the sum of the charges less the balance. With 150 charged and 120 owed, 30
    // was repaid, which does not cover the older 100, so day1 is due. At 50.005 the older charge
    // has 0.005 left, which counts as paid, and day2 follows. A balance of 0.005 is likewise no
    // debt at all.
    const Case cases[] = {
        {0.005, false, std::nullopt},
        {120.0, false, day1},   // 30 repaid: the older charge is still open
        {50.0, false, day2},    // the older charge is paid off
        {50.005, false, day2},  // within 0.01 of paid
        {150.0, false, day1},
        // Same instant: the smaller id comes first ("B" < "C").
        {120.0, true, day2},
        {100.0, true, day1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.balance << (c.sameInstant ? " same instant" : ""));
        const auto list = charges(c.sameInstant);
        EXPECT_EQ(oldestUnsettledDueDate(c.balance, list), c.due);
        EXPECT_EQ(list[0].id, "B");  // the caller's list is left as it was
    }
    // A balance with no charges to explain it has no due date, and the empty list must not be
    // indexed.
    EXPECT_EQ(oldestUnsettledDueDate(10.0, {}), std::nullopt);
}

// The search stops at the first unpaid charge even if it has no due date. At 120 the older charge
// is open and undated, so the answer is absent and not day2; at 50 it is paid off and the newer
// charge's day2 is returned.
TEST_F(OldestUnsettledDueDate, FirstUnpaidChargeWithoutDueDateGivesAbsent) {
    auto list = charges();
    list[1].dueDate.reset();  // the older charge
    EXPECT_EQ(oldestUnsettledDueDate(120.0, list), std::nullopt);
    EXPECT_EQ(oldestUnsettledDueDate(50.0, list), day2);
}

}  // namespace
}  // namespace kelmor
