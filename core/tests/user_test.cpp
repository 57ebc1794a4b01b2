/*
 * Pins down the JSON forms, text form, equality and decoding errors of User and Customer. Records
 * built in code or read from literals are encoded, parsed and decoded, then compared with exact
 * text or with the starting value, which fixes key order, defaults and number formats. The PIN
 * constants act as markers shared by the User tests: the storage form must bring them back, while
 * the public form and the text form must not contain them.
 */
#include "core/models/customer.h"
#include "core/models/user.h"

#include "core/tests/record_expect.h"
#include "core/utils/json_text.h"
#include "tests/support/record_print.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <type_traits>

namespace kelmor {
namespace {

using test::expectDecodingErrors;
using test::rewritten;

// Values no other field holds, so that finding one anywhere means it leaked.
constexpr const char* kPin = "pin-4417";
constexpr const char* kPinHash = "$2b$10$leakedHashValueLeakedHashValueLeakedHashVal";
constexpr const char* kPinLookup = "bG9va3VwLWRpZ2VzdC1zZWNyZXQ=";

// Sets every field except isActive and syncedAt, which the tests expect as true and null.
// pinUpdatedAt and updatedAt hold the same microsecond count, one as UTC and one as local time, so
// one record exercises both kinds.
User waiter() {
    return User{.id = "u1",
                .deviceId = "dev-1",
                .name = "Aziz Karimov",
                .role = UserRole::waiter,
                .pin = kPin,
                .pinHash = kPinHash,
                .pinLookup = kPinLookup,
                .pinUpdatedAt = DateTime::fromMicros(1'709'287'200'000'000, true),
                .avatar = "a.png",
                .permissions = {"orders.orders.edit", "orders.orders.create_takeaway"},
                .createdAt = DateTime::fromMicros(1'709'200'000'000'000, true),
                .updatedAt = DateTime::fromMicros(1'709'287'200'000'000, false)};
}

// A user must never turn into JSON behind the caller's back: no implicit conversion exists,
// only toJson (storage) and toPublicJson (terminals).
static_assert(!std::is_constructible_v<OrderedJson, const User&>);

// Seven keys go in and fourteen come out: an absent optional value is written as null instead of
// being dropped, isActive becomes true and permissions an empty array. Times gain milliseconds, so
// 10:00:00Z becomes 10:00:00.000Z.
TEST(UserJson, MinimalObjectWritesAllFourteenKeys) {
    EXPECT_EQ(rewritten<User>(R"({"id":"u1","deviceId":"d","name":"Ali","role":"cashier",)"
                              R"("pin":"","createdAt":"2024-03-01T10:00:00Z",)"
                              R"("updatedAt":"2024-03-01T10:00:00Z"})"),
              R"({"id":"u1","deviceId":"d","name":"Ali","role":"cashier","pin":"",)"
              R"("pinHash":null,"pinLookup":null,"pinUpdatedAt":null,"avatar":null,)"
              R"("isActive":true,"permissions":[],"createdAt":"2024-03-01T10:00:00.000Z",)"
              R"("updatedAt":"2024-03-01T10:00:00.000Z","syncedAt":null})");
}

TEST(UserJson, StorageFormKeepsPinDataForTheDatabase) {
    const User u = waiter();
    // Going through text, not just the JSON tree, puts the encoder and the parser inside the round
    // trip as well.
    const OrderedJson stored = OrderedJson::parse(encodeJson(u.toJson()));
    EXPECT_EQ(stored["pinHash"], kPinHash);
    EXPECT_EQ(stored["pinLookup"], kPinLookup);
    EXPECT_EQ(User::fromJson(stored), u);
    // Equal users must hash alike, so the decoded copy is held to the original's hash.
    EXPECT_EQ(User::fromJson(stored).hashCode(), u.hashCode());
}

TEST(UserJson, PublicFormCarriesNoPinData) {
    const std::string text = encodeJson(waiter().toPublicJson());
    // The pin key stays with an empty value, while pinHash, pinLookup and pinUpdatedAt have no key
    // at all. createdAt is UTC and can be a literal; updatedAt is local and prints in the
    // machine's zone, so its text is computed at run time.
    EXPECT_EQ(text,
              R"({"id":"u1","deviceId":"dev-1","name":"Aziz Karimov","role":"waiter","pin":"",)"
              R"("avatar":"a.png","isActive":true,)"
              R"("permissions":["orders.orders.edit","orders.orders.create_takeaway"],)"
              R"("createdAt":"2024-02-29T09:46:40.000Z",)"
              R"("updatedAt":")" +
                  DateTime::fromMicros(1'709'287'200'000'000, false).toIsoString() +
                  R"(","syncedAt":null})");
    // Key names are searched as well as values, so a key written with null would also be caught.
    // Plain "pin" cannot be in the list because the public form keeps that key.
    for (const char* secret :
         {kPin, kPinHash, kPinLookup, "pinHash", "pinLookup", "pinUpdatedAt"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
}

TEST(UserJson, DecodingErrors) {
    // These valid times are shared by the rows, which leaves each object with just the one fault
    // its row is about.
    const std::string times =
        R"("createdAt":"2024-03-01T10:00:00Z","updatedAt":"2024-03-01T10:00:00Z")";
    const std::string roles = "admin, cashier, waiter, kitchen, delivery";
    // Each row gives the input, the expected message and the path of the key at fault. Role names
    // are case-sensitive, and an absent role reads the same as a null one. An empty pin is
    // accepted, but an absent or null one is refused. A bad list element is named by its
    // zero-based index: the 7 in second place is permissions[1].
    expectDecodingErrors<User>({
        {R"({"id":"u1","deviceId":"d","name":"A","role":"Cashier","pin":"",)" + times + "}",
         "`Cashier` is not one of the supported values: " + roles, "role"},
        {R"({"id":"u1","deviceId":"d","name":"A","pin":"",)" + times + "}",
         "A value must be provided. Supported values: " + roles, "role"},
        {R"({"id":"u1","deviceId":"d","name":"A","role":null,"pin":"",)" + times + "}",
         "A value must be provided. Supported values: " + roles, "role"},
        {R"({"id":"u1","deviceId":"d","name":"A","role":"admin",)" + times + "}",
         "\"pin\" is required but missing or null", "pin"},
        {R"({"id":"u1","deviceId":"d","name":"A","role":"admin","pin":null,)" + times + "}",
         "\"pin\" is required but missing or null", "pin"},
        {R"({"id":"u1","deviceId":"d","name":"A","role":"admin","pin":"",)"
         R"("permissions":["orders.orders.edit",7],)" +
             times + "}",
         "\"permissions[1]\" must be a string, got number", "permissions[1]"},
    });
}

TEST(UserValue, TextFormShowsNoPinData) {
    const std::string text = waiter().toString();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the text after the avatar is left open.
    EXPECT_EQ(text.rfind("User(id: u1, deviceId: dev-1, name: Aziz Karimov, role: UserRole.waiter, "
                         "pinUpdatedAt: 2024-03-01 10:00:00.000Z, avatar: a.png",
                         0),
              0u);
    // pinUpdatedAt does appear in this form, so it is not in the list. "pin:" with its colon
    // catches a pin field without matching pinUpdatedAt.
    for (const char* secret : {kPin, kPinHash, kPinLookup, "pinHash", "pinLookup", "pin:"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
}

TEST(UserValue, EqualityCoversPermissionsOrderAndHiddenFields) {
    const User u = waiter();
    User reordered = u;
    std::swap(reordered.permissions[0], reordered.permissions[1]);
    // The same two permissions in another order make a different user: the list is compared as a
    // sequence, not as a set.
    EXPECT_NE(reordered, u);
    // Left out of the text form, but still part of the value.
    const User rehashed = u.copyWith([](User& c) { c.pinHash = "$2b$10$other"; });
    EXPECT_NE(rehashed, u);
    // Equal text therefore does not mean equal users, and toString cannot stand in for a
    // comparison.
    EXPECT_EQ(rehashed.toString(), u.toString());
    EXPECT_EQ(u.copyWith(), u);
}

TEST(CustomerJson, MinimalObjectTakesTheDefaults) {
    // A null visitCount is taken like a missing one and becomes 0. totalSpent is written as 0.0,
    // keeping its decimal point.
    EXPECT_EQ(rewritten<Customer>(R"({"id":"cu1","name":"Dilnoza",)"
                                  R"("createdAt":"2024-03-01T10:00:00Z",)"
                                  R"("updatedAt":"2024-03-01T10:00:00Z","visitCount":null})"),
              R"({"id":"cu1","name":"Dilnoza","phone":null,"email":null,"address":null,)"
              R"("notes":null,"visitCount":0,"totalSpent":0.0,"customerGroup":null,)"
              R"("createdAt":"2024-03-01T10:00:00.000Z","updatedAt":"2024-03-01T10:00:00.000Z",)"
              R"("syncedAt":null})");
    // The times lie 5 and 7 microseconds after the epoch, so the round trip holds only if the
    // digits below a millisecond are written and read back. One is UTC and the other local.
    const Customer regular{.id = "cu2",
                           .name = "Bekzod",
                           .phone = "+998901234567",
                           .visitCount = 14,
                           .totalSpent = 1'250'000.5,
                           .customerGroup = "VIP",
                           .createdAt = DateTime::fromMicros(5, true),
                           .updatedAt = DateTime::fromMicros(7, false)};
    EXPECT_EQ(Customer::fromJson(OrderedJson::parse(encodeJson(regular.toJson()))), regular);
    EXPECT_EQ(regular.toString().rfind("Customer(id: cu2, name: Bekzod, phone: +998901234567", 0),
              0u);
    // Null is tolerated for visitCount, but a numeric string such as "3" is not converted.
    expectDecodingErrors<Customer>({
        {R"({"id":"cu1","name":"D","visitCount":"3","createdAt":"2024-03-01",)"
         R"("updatedAt":"2024-03-01"})",
         "\"visitCount\" must be a number, got string", "visitCount"},
    });
}

}  // namespace
}  // namespace kelmor
