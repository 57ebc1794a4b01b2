/*
 * Checks how cash movements and their types are read from JSON, written back and compared. The
 * movement tests share a fixture that fixes the time zone and the clock, since reading a movement
 * converts times to local and may fall back to the current time. Most cases start from one minimal
 * movement and change or remove a single key, so a failure points at that key. The type tests need
 * neither zone nor clock.
 */
#include "core/models/cash_movement.h"
#include "core/models/cash_movement_type.h"

#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>

namespace kelmor {
namespace {

// Holds no optional key. The amount is a whole number and the time carries an offset, so the
// written form differs from this text in both.
constexpr const char* kMinimalMovement =
    R"({"id":"m1","cashierSessionId":"s1","movementTypeId":"t1","operation":"DEPOSIT",)"
    R"("amount":5000,"occurredAt":"2024-03-01T10:00:00+05:00"})";

// Members are initialised in the order they are declared, so the zone has to stay above the clock:
// the clock's text names no zone and is read as local time.
class CashMovementJson : public ::testing::Test {
protected:
    test::ScopedTimeZone zone_{"UZT-5"};
    test::FixedClock clock_{*DateTime::tryParseIso("2024-06-01T12:00:00")};

    // The clock stands still, so a time taken from it can be compared exactly.
    CashMovement read(const OrderedJson& j) const { return CashMovement::fromJson(j, clock_); }
};

TEST_F(CashMovementJson, MinimalMovementWritesOnlyItsPresentKeysInUtc) {
    const CashMovement m = read(OrderedJson::parse(kMinimalMovement));
    // Read as the local time of 05:00 UTC.
    EXPECT_FALSE(m.occurredAt.isUtc());
    // The instants are compared through micros, because one value is local and the other UTC.
    EXPECT_EQ(m.occurredAt.micros, DateTime::tryParseIso("2024-03-01T05:00:00Z")->micros);
    // The whole 5000 is written as 5000.0, and 10:00 at +05:00 as 05:00Z. Absent optional keys are
    // left out, not written as null.
    EXPECT_EQ(encodeJson(m.toJson()),
              R"({"id":"m1","cashierSessionId":"s1","movementTypeId":"t1","operation":"DEPOSIT",)"
              R"("amount":5000.0,"occurredAt":"2024-03-01T05:00:00.000Z"})");
}

// The text is already in the form toJson writes, so the result must match it character by
// character, key order included. Whole milliseconds take three digits (".000Z"), while 250
// microseconds need six (".000250Z").
TEST_F(CashMovementJson, FullMovementRoundTripsInDeclarationOrder) {
    const char* text =
        R"({"id":"m1","cashierSessionId":"s1","movementTypeId":"t1","movementTypeName":"Инкассация",)"
        R"("operation":"REVENUE_WITHDRAWAL","amount":250000.5,"note":"evening","performedBy":"u1",)"
        R"("occurredAt":"2024-03-01T05:00:00.000Z","createdAt":"2024-03-01T05:00:01.000250Z"})";
    const CashMovement m = read(OrderedJson::parse(text));
    EXPECT_EQ(m.operation, CashMovementOperation::revenueWithdrawal);
    EXPECT_EQ(encodeJson(m.toJson()), text);
}

TEST_F(CashMovementJson, UnreadableOccurredAtTakesTheClocksTime) {
    // The last value has the right shape but names a day that does not exist; it must count as
    // unreadable and not roll over to 1 March.
    const OrderedJson values[] = {nullptr, "", 5, "yesterday", "2024-02-30T10:00:00"};
    for (const OrderedJson& value : values) {
        SCOPED_TRACE(value.dump());
        OrderedJson j = OrderedJson::parse(kMinimalMovement);
        j["occurredAt"] = value;
        // The same bad value in createdAt gives an absent field, because that time is optional and
        // has no fallback.
        j["createdAt"] = value;
        const CashMovement m = read(j);
        EXPECT_EQ(m.occurredAt, clock_.now());
        EXPECT_FALSE(m.createdAt.has_value());
    }
    // A missing key takes the same path as a null one.
    OrderedJson j = OrderedJson::parse(kMinimalMovement);
    j.erase("occurredAt");
    EXPECT_EQ(read(j).occurredAt, clock_.now());
}

TEST_F(CashMovementJson, OperationWords) {
    struct Case {
        OrderedJson word;  // null: key removed
        const char* written;
    };
    // Words are matched in any letter case and written in upper case. A missing operation reads as
    // a withdrawal.
    const Case cases[] = {
        {"deposit", "DEPOSIT"},       {"Deposit", "DEPOSIT"},
        {"WITHDRAWAL", "WITHDRAWAL"}, {"revenue_withdrawal", "REVENUE_WITHDRAWAL"},
        {nullptr, "WITHDRAWAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word.dump());
        OrderedJson j = OrderedJson::parse(kMinimalMovement);
        if (c.word.is_null()) {
            j.erase("operation");
        } else {
            j["operation"] = c.word;
        }
        EXPECT_EQ(read(j).toJson().at("operation"), c.written);
    }
}

// A word that names no operation must not turn into a withdrawal: the entry is refused.
TEST_F(CashMovementJson, DecodingErrors) {
    struct Case {
        const char* key;
        OrderedJson value;  // null: key removed
        const char* message;
    };
    // An empty operation is an unknown word, not a missing one, so it fails where a removed key
    // would take the default. Values of the wrong type are refused and not converted: "5000" is no
    // amount.
    const Case cases[] = {
        {"operation", "REFUND",
         "`REFUND` is not one of the supported values: DEPOSIT, WITHDRAWAL, REVENUE_WITHDRAWAL"},
        {"operation", "",
         "`` is not one of the supported values: DEPOSIT, WITHDRAWAL, REVENUE_WITHDRAWAL"},
        {"operation", 1, "\"operation\" must be a string, got number"},
        {"id", nullptr, "\"id\" is required but missing or null"},
        {"movementTypeId", 7, "\"movementTypeId\" must be a string, got number"},
        {"note", false, "\"note\" must be a string, got boolean"},
        {"amount", "5000", "\"amount\" must be a number, got string"},
    };
    for (const Case& c : cases) {
        // The parentheses make the right-hand side a std::string first; two plain character
        // pointers cannot be added.
        SCOPED_TRACE(c.key + (": " + c.value.dump()));
        OrderedJson j = OrderedJson::parse(kMinimalMovement);
        if (c.value.is_null()) {
            j.erase(c.key);
        } else {
            j[c.key] = c.value;
        }
        const auto error = test::decodingErrorOf([&] { read(j); });
        // The error is dereferenced below, so the test must stop here if nothing was thrown.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.key);
    }
    // Input that is no object at all has no key to name, so just the kind of exception is checked.
    EXPECT_THROW(read(OrderedJson::array()), DecodingError);
}

// Only absence gives zero; an amount of another type is an error, as the cases above show.
TEST_F(CashMovementJson, MissingAmountIsZero) {
    OrderedJson j = OrderedJson::parse(kMinimalMovement);
    j.erase("amount");
    EXPECT_EQ(read(j).amount, 0.0);
}

TEST(CashMovementTypeJson, OnlyAnIdTakesTheDefaultsAndIsWrittenWhole) {
    const CashMovementType t = CashMovementType::fromJson(OrderedJson::parse(R"({"id":"t1"})"));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(t, (CashMovementType{.id = "t1",
                                   .name = "",
                                   .operation = CashMovementOperation::withdrawal,
                                   .isActive = true,
                                   .sortOrder = 0}));
    // Unlike a movement, a type writes its defaults too.
    EXPECT_EQ(encodeJson(t.toJson()),
              R"({"id":"t1","name":"","operation":"WITHDRAWAL","isActive":true,"sortOrder":0})");
}

TEST(CashMovementTypeJson, FullTypeRoundTrips) {
    const CashMovementType t{.id = "t2",
                             .name = "Размен",
                             .operation = CashMovementOperation::deposit,
                             .isActive = false,
                             .sortOrder = 3};
    EXPECT_EQ(CashMovementType::fromJson(OrderedJson::parse(encodeJson(t.toJson()))), t);
    // The operation is given in lower case, and 3.7 must be cut to 3; rounding would give 4 and
    // break the equality.
    EXPECT_EQ(
        CashMovementType::fromJson(OrderedJson::parse(
            R"({"id":"t2","name":"Размен","operation":"deposit","isActive":false,"sortOrder":3.7})")),
        t);
}

TEST(CashMovementTypeJson, DecodingErrors) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Fields with a default are still checked for their type when present: "yes" is no boolean and
    // "1" no number.
    const Case cases[] = {
        {R"({"name":"x"})", "\"id\" is required but missing or null"},
        {R"({"id":"t","isActive":"yes"})", "\"isActive\" must be true or false, got string"},
        {R"({"id":"t","sortOrder":"1"})", "\"sortOrder\" must be a number, got string"},
        {R"({"id":"t","operation":"REFUND"})",
         "`REFUND` is not one of the supported values: DEPOSIT, WITHDRAWAL, REVENUE_WITHDRAWAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto error =
            test::decodingErrorOf([&] { CashMovementType::fromJson(OrderedJson::parse(c.json)); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
    }
}

TEST(CashMovementTypeValue, EqualityAndHashCoverEveryField) {
    const CashMovementType base{.id = "t1", .name = "Change", .sortOrder = 1};
    // Each variant differs from base in one field, so equality that skipped a field would fail for
    // that variant.
    const CashMovementType variants[] = {
        {.id = "t2", .name = "Change", .sortOrder = 1},
        {.id = "t1", .name = "Change!", .sortOrder = 1},
        {.id = "t1", .name = "Change", .operation = CashMovementOperation::deposit, .sortOrder = 1},
        {.id = "t1", .name = "Change", .isActive = false, .sortOrder = 1},
        {.id = "t1", .name = "Change", .sortOrder = 2},
    };
    // The copy of base must be absorbed, which needs equal values to have equal hashes. With the
    // five variants the set ends at 6 elements.
    std::unordered_set<CashMovementType> set{base, CashMovementType{base}};
    for (const CashMovementType& v : variants) {
        EXPECT_NE(v, base);
        set.insert(v);
    }
    EXPECT_EQ(set.size(), 1u + std::size(variants));
}

}  // namespace
}  // namespace kelmor
