/*
 * Checks that a Shift survives reading, writing and copying, and that bad input is reported with
 * the right message and key. Nearly all of it starts from one minimal JSON text, either decoded by
 * minimalShift() or parsed and altered key by key. The JSON tests share a fixture that fixes the
 * time zone, because the sample's times carry no suffix and are read as local. Totals and counts
 * default to zero, whereas figures such as expectedCash stay null until given.
 */
#include "core/models/shift.h"

#include "core/utils/json_text.h"
#include "tests/support/decoding_error_of.h"
#include "tests/support/record_print.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>

namespace kelmor {
namespace {

constexpr const char* kMinimalShift =
    R"({"id":"s1","shiftNumber":"S-20240301-1A2B3C4D","userId":"u1","userName":"Aziza",)"
    R"("startTime":"2024-03-01T09:00:00","beginningCash":100000,"status":"open",)"
    R"("deviceId":"d1","createdAt":"2024-03-01T09:00:00","updatedAt":"2024-03-01T09:00:00"})";

Shift minimalShift() {
    return Shift::fromJson(OrderedJson::parse(kMinimalShift));
}

class ShiftJson : public ::testing::Test {
protected:
    // Being a member, the zone is set before each test body runs and lasts until that test's
    // fixture is destroyed. UZT-5 means five hours ahead of UTC.
    test::ScopedTimeZone zone_{"UZT-5"};
};

TEST_F(ShiftJson, MinimalSessionIsWrittenWithEveryKeyAndZeroTotals) {
    // An open shift still writes all its keys: null for what is not known yet, 0.0 for sums and 0
    // for counts. The whole number 100000 in the input comes back as 100000.0.
    EXPECT_EQ(encodeJson(minimalShift().toJson()),
              R"({"id":"s1","shiftNumber":"S-20240301-1A2B3C4D","userId":"u1","userName":"Aziza",)"
              R"("startTime":"2024-03-01T09:00:00.000","endTime":null,"beginningCash":100000.0,)"
              R"("endingCash":null,"status":"open","totalSales":0.0,"totalOrders":0,)"
              R"("cashSales":0.0,"cardSales":0.0,"transferSales":0.0,"cashOrderCount":0,)"
              R"("cardOrderCount":0,"transferOrderCount":0,"debtSales":0.0,"debtOrderCount":0,)"
              R"("aggregatorSales":0.0,"aggregatorOrderCount":0,"debtRepaymentsCash":0.0,)"
              R"("debtRepaymentsCard":0.0,"totalDiscount":0.0,"expectedCash":null,)"
              R"("actualCash":null,"variance":null,"leftInDrawer":null,"closeNote":null,)"
              R"("deviceId":"d1","accountingDate":null,"createdAt":"2024-03-01T09:00:00.000",)"
              R"("updatedAt":"2024-03-01T09:00:00.000","syncedAt":null})");
}

TEST_F(ShiftJson, ClosedSessionRoundTrips) {
    // The figures fit together: 700000 + 400000 + 150000.5 makes totalSales, 20 + 9 + 2 makes 31
    // orders, and the opening 100000 + 700000 + 10000 of repaid debt makes expectedCash. The
    // variance is actual minus expected, 809000 - 810000. Keep them in step when changing one.
    const Shift closed = minimalShift().copyWith([](Shift& s) {
        s.status = ShiftStatus::closed;
        s.endTime = DateTime::tryParseIso("2024-03-01T22:00:00Z");
        s.totalSales = 1250000.5;
        s.totalOrders = 31;
        s.cashSales = 700000.0;
        s.cardSales = 400000.0;
        s.transferSales = 150000.5;
        s.cashOrderCount = 20;
        s.cardOrderCount = 9;
        s.transferOrderCount = 2;
        s.debtSales = 50000.0;
        s.debtOrderCount = 1;
        s.aggregatorSales = 80000.0;
        s.aggregatorOrderCount = 3;
        s.debtRepaymentsCash = 10000.0;
        s.debtRepaymentsCard = 5000.0;
        s.totalDiscount = 12000.0;
        s.expectedCash = 810000.0;
        s.actualCash = 809000.0;
        s.variance = -1000.0;
        s.leftInDrawer = 100000.0;
        s.closeNote = "short by 1000";
        s.accountingDate = DateTime::tryParseIso("2024-03-01");
        // The half second checks that fractions of a second survive the trip.
        s.syncedAt = DateTime::tryParseIso("2024-03-01T22:00:01.5Z");
    });
    EXPECT_EQ(Shift::fromJson(OrderedJson::parse(encodeJson(closed.toJson()))), closed);
}

TEST_F(ShiftJson, CountsTruncateAndNullTotalsReadAsZero) {
    OrderedJson j = OrderedJson::parse(kMinimalShift);
    // Counts are cut towards zero, not rounded down: 4.9 gives 4, and -2.9 gives -2 rather than
    // -3.
    j["totalOrders"] = 4.9;
    j["cashOrderCount"] = -2.9;
    j["cashSales"] = nullptr;
    const Shift s = Shift::fromJson(j);
    EXPECT_EQ(s.totalOrders, 4);
    EXPECT_EQ(s.cashOrderCount, -2);
    EXPECT_EQ(s.cashSales, 0.0);
}

TEST_F(ShiftJson, EndingCashIsCarriedAndChangesNothingElse) {
    OrderedJson j = OrderedJson::parse(kMinimalShift);
    j["endingCash"] = 300;
    const Shift s = Shift::fromJson(j);
    EXPECT_EQ(s.endingCash, 300.0);
    // Clearing endingCash must give back the minimal shift exactly, which proves that reading it
    // did not fill another field such as actualCash.
    EXPECT_EQ(s.copyWith([](Shift& x) { x.endingCash.reset(); }), minimalShift());
    EXPECT_EQ(s.toJson().at("endingCash").dump(), "300.0");
}

TEST_F(ShiftJson, DecodingErrors) {
    struct Case {
        const char* key;
        OrderedJson value;  // null: the key is removed
        const char* message;
    };
    // An unsuitable status is answered with the list of supported words, and the match is
    // case-sensitive, so OPEN fails. The other keys use the common wording for missing or mistyped
    // values.
    const Case cases[] = {
        {"status", nullptr, "A value must be provided. Supported values: open, closed"},
        {"status", "OPEN", "`OPEN` is not one of the supported values: open, closed"},
        {"beginningCash", nullptr, "\"beginningCash\" is required but missing or null"},
        {"totalOrders", "4", "\"totalOrders\" must be a number, got string"},
        {"updatedAt", nullptr, "\"updatedAt\" is required but missing or null"},
        {"accountingDate", 20240301,
         "\"accountingDate\" must be an ISO-8601 date-time string, got number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        OrderedJson j = OrderedJson::parse(kMinimalShift);
        // Null serves as the marker for removal, so this table cannot express a key that is
        // present with a null value.
        if (c.value.is_null()) {
            j.erase(c.key);
        } else {
            j[c.key] = c.value;
        }
        const auto error = test::decodingErrorOf([&] { Shift::fromJson(j); });
        // The error is dereferenced below, so the test must end here if decoding succeeded.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(std::string(error->what()), c.message);
        EXPECT_EQ(error->path(), c.key);
    }
}

TEST(ShiftValue, EveryCountTakesPartInEquality) {
    const Shift a = Shift::fromJson(OrderedJson::parse(kMinimalShift));
    const Shift b = a.copyWith([](Shift& s) { s.cashOrderCount = 1; });
    EXPECT_NE(a, b);
    // The unedited copy equals a and is dropped, while b differs in a single count and stays,
    // which leaves two.
    const std::unordered_set<Shift> set{a, b, a.copyWith()};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(a.toString().rfind("Shift(id: s1, shiftNumber: S-20240301-1A2B3C4D, ", 0), 0u);
    // The printed form carries the type name, ShiftStatus.open, unlike the bare "open" in JSON.
    EXPECT_NE(a.toString().find("status: ShiftStatus.open"), std::string::npos);
}

}  // namespace
}  // namespace kelmor
