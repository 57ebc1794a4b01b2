/*
 * Pins how rooms and restaurant tables are read from and written to JSON, how a table is copied
 * with changes, and which name a table is shown by. Minimal objects are compared as text to fix
 * defaults and key order; full ones are compared as values after a round trip. In contrast to the
 * debt records, absent optional fields are written as null instead of being left out.
 */
#include "core/models/restaurant_table.h"
#include "core/models/room.h"

#include "core/tests/record_expect.h"
#include "core/utils/json_text.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

using test::expectDecodingErrors;
using test::rewritten;

// Holds just the required keys, so whatever else appears in the output is a default.
constexpr const char* kTable =
    R"({"id":"t1","deviceId":"dev-1","number":12,"section":"hall","capacity":4,)"
    R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T10:00:00Z"})";

// Sets the optional fields that the copy and naming tests later clear or replace. occupiedAt and
// updatedAt are the same instant, one local and one UTC, so a round trip that lost the UTC flag
// would be noticed. The fixedPrice of 0.0 must likewise survive as a value and not turn into null.
RestaurantTable occupiedTable() {
    return RestaurantTable{
        .id = "t1",
        .deviceId = "dev-1",
        .roomId = "r1",
        .number = 12,
        .label = "Terrace 2",
        .section = "r1",
        .capacity = 6,
        .status = TableStatus::occupied,
        .currentGuests = 3,
        .currentOrderId = "o-17",
        .waiterName = "Aziz",
        .occupiedAt = DateTime::fromMicros(1'709'287'200'000'000, false),
        .serviceFeePercent = 10.0,
        .fixedPrice = 0.0,
        .createdAt = DateTime::fromMicros(1'709'200'000'000'000, true),
        .updatedAt = DateTime::fromMicros(1'709'287'200'000'000, true),
    };
}

TEST(RoomJson, MinimalObjectTakesTheDefaults) {
    // A room's prices default to 0.0, while its description, parent room and sync time default to
    // null.
    EXPECT_EQ(rewritten<Room>(R"({"id":"r1","name":"Hall","createdAt":"2024-03-01T10:00:00Z",)"
                              R"("updatedAt":"2024-03-01T10:00:00Z"})"),
              R"({"id":"r1","name":"Hall","description":null,"capacity":0,"displayOrder":0,)"
              R"("active":true,"serviceFeePercent":0.0,"fixedPrice":0.0,"hourlyPrice":0.0,)"
              R"("parentRoomId":null,"createdAt":"2024-03-01T10:00:00.000Z",)"
              R"("updatedAt":"2024-03-01T10:00:00.000Z","syncedAt":null})");
    const Room vip{.id = "r2",
                   .name = "VIP",
                   .capacity = 12,
                   .serviceFeePercent = 15.0,
                   .hourlyPrice = 50000.0,
                   .parentRoomId = "r1",
                   .createdAt = DateTime::fromMicros(1'000'000, true),
                   .updatedAt = DateTime::fromMicros(2'000'000, false)};
    // Values are compared here, not text, so the local updatedAt must come back as local.
    EXPECT_EQ(Room::fromJson(OrderedJson::parse(encodeJson(vip.toJson()))), vip);
    // Each case has one fault, with the message and key it must produce. A price given as the
    // string "0" is refused, although leaving the price out is fine.
    expectDecodingErrors<Room>({
        {R"({"id":"r1","createdAt":"2024-03-01","updatedAt":"2024-03-01"})",
         "\"name\" is required but missing or null", "name"},
        {R"({"id":"r1","name":"H","hourlyPrice":"0","createdAt":"2024-03-01",)"
         R"("updatedAt":"2024-03-01"})",
         "\"hourlyPrice\" must be a number, got string", "hourlyPrice"},
    });
}

TEST(RestaurantTableJson, StatusDefaultsToFreeAndOptionalPricesStayNull) {
    // A table's serviceFeePercent and fixedPrice stay null when not given, unlike a room's, so
    // code reading them must tell absent from zero.
    const RestaurantTable t = RestaurantTable::fromJson(OrderedJson::parse(kTable));
    EXPECT_EQ(t.status, TableStatus::free);
    EXPECT_EQ(encodeJson(t.toJson()),
              R"({"id":"t1","deviceId":"dev-1","roomId":null,"number":12,"label":null,)"
              R"("section":"hall","capacity":4,"status":"free","currentGuests":null,)"
              R"("currentOrderId":null,"waiterName":null,"occupiedAt":null,)"
              R"("serviceFeePercent":null,"fixedPrice":null,)"
              R"("createdAt":"2024-03-01T10:00:00.000Z","updatedAt":"2024-03-01T10:00:00.000Z",)"
              R"("syncedAt":null})");

    const RestaurantTable full = occupiedTable();
    EXPECT_EQ(RestaurantTable::fromJson(OrderedJson::parse(encodeJson(full.toJson()))), full);
    // The status appears in its enumText form and the optional guest count as a bare number.
    EXPECT_NE(full.toString().find("status: TableStatus.occupied, currentGuests: 3"),
              std::string::npos);
}

TEST(RestaurantTableJson, DecodingErrors) {
    // The closing brace is left off so that each case can append one more key and close the object
    // itself.
    const std::string head =
        R"({"id":"t1","deviceId":"d","number":1,"section":"","capacity":2,)"
        R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T10:00:00Z")";
    // Table statuses are matched with case, so "FREE" fails where the debt words would accept any
    // case. An unreadable occupiedAt is an error too, unlike an unreadable due date.
    expectDecodingErrors<RestaurantTable>({
        {head + R"(,"status":"FREE"})",
         "`FREE` is not one of the supported values: free, occupied, reserved", "status"},
        {head + R"(,"status":"AVAILABLE"})",
         "`AVAILABLE` is not one of the supported values: free, occupied, reserved", "status"},
        {R"({"id":"t1","deviceId":"d","section":"","capacity":2,)"
         R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T10:00:00Z"})",
         "\"number\" is required but missing or null", "number"},
        {head + R"(,"occupiedAt":"yesterday"})",
         "\"occupiedAt\" is not an ISO-8601 date-time: \"yesterday\"", "occupiedAt"},
    });
}

TEST(RestaurantTableCopyWith, FreeingATable) {
    const RestaurantTable t = occupiedTable();
    // Without a callback the result is a plain equal copy.
    EXPECT_EQ(t.copyWith(), t);
    const DateTime later = t.updatedAt.addSeconds(60);
    // The callback edits a copy that starts with all of the table's values, so a field becomes
    // absent only by an explicit reset. Setting the status to free does not clear the guests,
    // order, waiter or time.
    const RestaurantTable freed = t.copyWith([&](RestaurantTable& c) {
        c.status = TableStatus::free;
        c.currentGuests.reset();
        c.currentOrderId.reset();
        c.waiterName.reset();
        c.occupiedAt.reset();
        c.updatedAt = later;
    });
    EXPECT_EQ(freed.status, TableStatus::free);
    // Each optional tests true while it holds a value, so one forgotten reset makes the whole
    // condition true.
    EXPECT_FALSE(freed.currentOrderId || freed.currentGuests || freed.waiterName ||
                 freed.occupiedAt);
    EXPECT_EQ(freed.updatedAt, later);
    // A field the callback did not touch keeps its value.
    EXPECT_EQ(freed.serviceFeePercent, 10.0);
    EXPECT_EQ(t.status, TableStatus::occupied);  // the original is untouched
}

TEST(RestaurantTablePlaceName, TrimmedLabelOrNumber) {
    struct Case {
        std::optional<std::string> label;
        const char* expected;
    };
    // Whitespace is trimmed at both ends but kept inside, as in "Terrace 2"; a label with nothing
    // left gives way to "Stol " and the number. The bytes C2 A0 are a UTF-8 no-break space, which
    // is trimmed as well. That literal is split because B and a are hex digits and would be
    // absorbed into the escape.
    const Case cases[] = {
        {std::nullopt, "Stol 12"},
        {"", "Stol 12"},
        {"   ", "Stol 12"},
        {" \t\n", "Stol 12"},
        {"  VIP  ", "VIP"},
        {"VIP", "VIP"},
        {" Terrace 2 ", "Terrace 2"},
        {"\xC2\xA0"
         "Bar"
         "\xC2\xA0",
         "Bar"},
        {"Ayvon", "Ayvon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.value_or("<absent>"));
        RestaurantTable t = occupiedTable();
        // The sample table already has a label, so it is overwritten even when the case has none.
        t.label = c.label;
        EXPECT_EQ(t.placeName(), c.expected);
    }
}

}  // namespace
}  // namespace kelmor
