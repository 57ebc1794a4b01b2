/*
 * Checks how a Reservation passes between JSON text, the value and edited copies of it. Two
 * samples feed the tests: a minimal JSON object that leaves the optional keys to their defaults,
 * and birthday(), which fills every field, nested order lines included. The decoding tests expect
 * both a message and the path of the offending key. Reading a reservation does not judge its
 * duration or status word, so odd values survive a round trip. Only the reservedAt test sets a
 * zone, because its result is a local moment.
 */
#include "core/models/reservation.h"

#include "core/tests/record_expect.h"
#include "core/utils/json_text.h"
#include "tests/support/record_print.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

using test::expectDecodingErrors;

// The date has no zone suffix and is read as local time, while createdAt and updatedAt end in Z
// and are read as UTC. Each keeps its kind when written back.
constexpr const char* kMinimalReservation =
    R"({"id":"rs1","deviceId":"dev-1","customerName":"Dilnoza","customerPhone":"+998901112233",)"
    R"("date":"2024-05-01T00:00:00","time":"19:30","guestCount":4,)"
    R"("createdAt":"2024-04-20T09:00:00Z","updatedAt":"2024-04-20T09:00:00Z"})";

// createdAt and updatedAt hold the same microseconds but differ in zone kind, so a round trip that
// lost the kind of either would show up as an inequality.
Reservation birthday() {
    return Reservation{
        .id = "rs2",
        .deviceId = "dev-1",
        .customerName = "Bekzod",
        .customerPhone = "+998907654321",
        .customerEmail = "b@example.uz",
        .date = DateTime::fromMicros(1'714'521'600'000'000, true),
        .time = "20:00",
        .guestCount = 10,
        .tableIds = {"t3", "t4"},
        .durationMinutes = 180,
        .note = "Cake at 21:00",
        .depositAmount = 200000.0,
        .status = "confirmed",
        .preOrderItems = {OrderItem{.id = "l1",
                                    .productId = "p1",
                                    .productName = "Osh",
                                    .unitPrice = 45000.0,
                                    .quantity = 2,
                                    .totalPrice = 90000.0,
                                    .modifiers = {SelectedModifier{.groupId = "g1",
                                                                   .groupName = "Extras",
                                                                   .optionId = "o1",
                                                                   .optionName = "Egg",
                                                                   .price = 3000.0}}}},
        .createdAt = DateTime::fromMicros(1'713'600'000'000'000, true),
        .updatedAt = DateTime::fromMicros(1'713'600'000'000'000, false),
        .syncedAt = DateTime::fromMicros(1'713'600'500'000'000, true),
    };
}

TEST(ReservationJson, MinimalObjectTakesTheDefaults) {
    const Reservation r = Reservation::fromJson(OrderedJson::parse(kMinimalReservation));
    EXPECT_EQ(r.durationMinutes, 120);
    EXPECT_EQ(r.status, "pending");
    EXPECT_TRUE(r.tableIds.empty());
    EXPECT_TRUE(r.preOrderItems.empty());
    EXPECT_EQ(r.depositAmount, 0.0);
    // The whole text is compared, so key order counts too. Absent optional values are written as
    // null rather than left out, the deposit keeps its ".0", and times gain milliseconds.
    EXPECT_EQ(encodeJson(r.toJson()),
              R"({"id":"rs1","deviceId":"dev-1","customerName":"Dilnoza",)"
              R"("customerPhone":"+998901112233","customerEmail":null,)"
              R"("date":"2024-05-01T00:00:00.000","time":"19:30","guestCount":4,"tableIds":[],)"
              R"("durationMinutes":120,"note":null,"depositAmount":0.0,"status":"pending",)"
              R"("preOrderItems":[],"createdAt":"2024-04-20T09:00:00.000Z",)"
              R"("updatedAt":"2024-04-20T09:00:00.000Z","syncedAt":null})");
}

TEST(ReservationJson, DurationAndStatusAreTakenAsGiven) {
    struct Case {
        const char* key;
        const char* value;
        const char* written;  // the key's value when written back
    };
    // A duration of 0 or -5 is stored unchanged; it is reservationHoldWindow that treats such
    // values as 120 minutes. Fractions are cut off, so 90.9 becomes 90, and null acts like a
    // missing key and brings the default back.
    const Case cases[] = {
        {"durationMinutes", "0", "0"},
        {"durationMinutes", "-5", "-5"},
        {"durationMinutes", "90.9", "90"},
        {"durationMinutes", "null", "120"},
        {"status", "\"no-show\"", "\"no-show\""},
        {"status", "\"PENDING\"", "\"PENDING\""},
        {"status", "\"whatever\"", "\"whatever\""},
        {"status", "null", "\"pending\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Parsed anew for each case, so that one case's override does not leak into the next.
        OrderedJson j = OrderedJson::parse(kMinimalReservation);
        j[c.key] = OrderedJson::parse(c.value);
        EXPECT_EQ(encodeJson(Reservation::fromJson(j).toJson()[c.key]), c.written);
    }
}

TEST(ReservationJson, RoundTripWithPreOrderedLines) {
    const Reservation r = birthday();
    // Going through text, not just the JSON object, also proves that numbers and times can be read
    // back from their written form.
    const OrderedJson j = OrderedJson::parse(encodeJson(r.toJson()));
    EXPECT_EQ(j["preOrderItems"][0]["modifiers"][0]["optionName"], "Egg");
    EXPECT_EQ(j["tableIds"], OrderedJson::parse(R"(["t3","t4"])"));
    const Reservation back = Reservation::fromJson(j);
    EXPECT_EQ(back, r);
    EXPECT_EQ(back.hashCode(), r.hashCode());
    // get goes through the nlohmann conversion hook and must agree with a direct call of fromJson.
    EXPECT_EQ(j.get<Reservation>(), r);

    // The order of tables is part of the value: [t4, t3] is not equal to [t3, t4].
    Reservation otherTables = r;
    std::swap(otherTables.tableIds[0], otherTables.tableIds[1]);
    EXPECT_NE(otherTables, r);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(r.toString().rfind("Reservation(id: rs2, deviceId: dev-1, customerName: Bekzod, ", 0),
              0u);
    EXPECT_NE(r.toString().find("tableIds: [t3, t4], durationMinutes: 180"), std::string::npos);
}

TEST(ReservationJson, DecodingErrors) {
    // Left without its closing brace on purpose: each case appends one more key and closes the
    // object. The cases about date and time spell out the whole object, because those keys are
    // already in here.
    const std::string head =
        R"({"id":"rs1","deviceId":"d","customerName":"D","customerPhone":"1",)"
        R"("date":"2024-05-01","time":"19:30","guestCount":2,)"
        R"("createdAt":"2024-04-20T09:00:00Z","updatedAt":"2024-04-20T09:00:00Z")";
    // For a nested field the message names just the key, such as quantity, while the path gives
    // the full route, preOrderItems[0].quantity. For a list element both carry the index, and the
    // first element is 0.
    expectDecodingErrors<Reservation>({
        {head + R"(,"tableIds":["t1",5]})", "\"tableIds[1]\" must be a string, got number",
         "tableIds[1]"},
        {head + R"(,"tableIds":"t1"})", "\"tableIds\" must be an array, got string", "tableIds"},
        {head + R"(,"preOrderItems":[{"id":"l1","productId":"p1","productName":"Osh",)"
                R"("unitPrice":1,"totalPrice":1}]})",
         "\"quantity\" is required but missing or null", "preOrderItems[0].quantity"},
        {head + R"(,"preOrderItems":[null]})",
         "\"preOrderItems[0]\" must be a JSON object, got null", "preOrderItems[0]"},
        {head + R"(,"status":3})", "\"status\" must be a string, got number", "status"},
        {R"({"id":"rs1","deviceId":"d","customerName":"D","customerPhone":"1",)"
         R"("date":"01/05/2024","time":"19:30","guestCount":2,)"
         R"("createdAt":"2024-04-20T09:00:00Z","updatedAt":"2024-04-20T09:00:00Z"})",
         "\"date\" is not an ISO-8601 date-time: \"01/05/2024\"", "date"},
        {R"({"id":"rs1","deviceId":"d","customerName":"D","customerPhone":"1",)"
         R"("date":"2024-05-01","guestCount":2,)"
         R"("createdAt":"2024-04-20T09:00:00Z","updatedAt":"2024-04-20T09:00:00Z"})",
         "\"time\" is required but missing or null", "time"},
    });
}

TEST(ReservationValue, ReservedAtIsTheLocalBookedMoment) {
    test::ScopedTimeZone zone("UZT-5");
    const Reservation r = Reservation::fromJson(OrderedJson::parse(kMinimalReservation));
    EXPECT_EQ(r.reservedAt().toIsoString(), "2024-05-01T19:30:00.000");
    EXPECT_FALSE(r.reservedAt().utc);
    // A time with seconds has three parts and is not taken as a clock text, so the moment falls
    // back to midnight of the booked day.
    EXPECT_EQ(r.copyWith([](Reservation& c) { c.time = "19:30:00"; }).reservedAt().toIsoString(),
              "2024-05-01T00:00:00.000");
}

TEST(ReservationCopyWith, ChangesStatusTablesAndClearsSyncedAt) {
    const Reservation r = birthday();
    // Without an edit function the copy equals its source.
    EXPECT_EQ(r.copyWith(), r);
    const DateTime later = r.updatedAt.addSeconds(30);
    // The function edits the copy in place, which lets it clear an optional field: a reset
    // syncedAt cannot be mistaken for one that was not mentioned. Fields it does not touch, such
    // as preOrderItems, carry over.
    const Reservation seated = r.copyWith([&](Reservation& c) {
        c.status = "seated";
        c.tableIds = {"t5"};
        c.updatedAt = later;
        c.syncedAt.reset();
    });
    EXPECT_EQ(seated.status, "seated");
    EXPECT_EQ(seated.tableIds, std::vector<std::string>{"t5"});
    EXPECT_FALSE(seated.syncedAt.has_value());
    EXPECT_TRUE(seated.toJson()["syncedAt"].is_null());
    EXPECT_EQ(seated.preOrderItems, r.preOrderItems);
    // The source must keep its old status, since the edit applies to the copy alone.
    EXPECT_EQ(r.status, "confirmed");
}

}  // namespace
}  // namespace kelmor
