// The names printed on kitchen tickets, read from the stored rooms, tables and users.
#include "server/features/kitchen/order_display_names.h"

#include "server/tests/kitchen/kitchen_fire_fixture.h"

#include <gtest/gtest.h>

namespace kelmor {
namespace {

using test::runTask;

// Stored by the fixture's constructor, whereas kGoneRoomId has the same UUID shape but no row. The
// pair separates a value that only looks like an id from one that finds a room.
const std::string kRoomId = "6f1c2a9e-1b2c-4d3e-8f90-aabbccddeeff";
const std::string kGoneRoomId = "00000000-1111-2222-3333-444455556666";

// The stored rows are shared input for the name tests. KitchenFireFixture is listed as the first
// base, so its parts are built before the names member, which is constructed from database.
class OrderDisplayNamesTest : public test::KitchenFireFixture, public ::testing::Test {
public:
    OrderDisplayNames names{database};

    OrderDisplayNamesTest() {
        // The stored name is padded on purpose: the cases below expect "Zal 1", so the padding
        // must be gone before the name is joined to the table.
        run([](db::Db& c) {
            db::RoomsDao{}.upsertAll(c, {Room{.id = kRoomId, .name = "  Zal 1 "}});
        });
        seedUser("u-waiter", {});
        seedUser("u-blank", {});
        // u-blank has to be seeded first, because findById's result is dereferenced unchecked.
        // Only the name is replaced and the whole row is written back, which leaves a user that
        // exists but has nothing printable.
        run([](db::Db& c) {
            User blank = *db::UsersDao{}.findById(c, "u-blank");
            blank.name = "   ";
            db::UsersDao{}.upsert(c, blank);
        });
    }
    // The number is fixed at 4, so "Stol 4" in an expected text means that no usable label was
    // found.
    static RestaurantTable table(std::optional<std::string> roomId, std::string section,
                                 std::optional<std::string> label = std::nullopt) {
        return RestaurantTable{.id = "t1",
                               .deviceId = "server",
                               .roomId = std::move(roomId),
                               .number = 4,
                               .label = std::move(label),
                               .section = std::move(section)};
    }
};

TEST_F(OrderDisplayNamesTest, PlaceNamePrefixesTheRoomOrAPlainSection) {
    struct Case {
        const char* name;
        std::optional<RestaurantTable> table;
        std::optional<std::string> expected;
    };
    // The room comes from roomId or from an id in the section, and a plain-text section stands in
    // when no room is found. kGoneRoomId as the section gives just "Stol 4": an id without a room
    // is dropped, never printed. The padded id still finds its room, although looksLikeId on its
    // own refuses a leading space.
    const std::vector<Case> cases = {
        {"no table", std::nullopt, std::nullopt},
        {"unlabelled table in a stored room", table(kRoomId, ""), "Zal 1 -> Stol 4"},
        {"blank label", table(kRoomId, "", "  "), "Zal 1 -> Stol 4"},
        {"label replaces the number", table(kRoomId, "", " Terrasa "), "Zal 1 -> Terrasa"},
        {"room read from the section", table(std::nullopt, " " + kRoomId + " "), "Zal 1 -> Stol 4"},
        {"section holding the id of no stored room", table(std::nullopt, kGoneRoomId), "Stol 4"},
        {"plain-text section", table(std::nullopt, " Hovli "), "Hovli -> Stol 4"},
        {"unknown room id, plain-text section", table(kGoneRoomId, "Hovli"), "Hovli -> Stol 4"},
        {"no room, no section", table(std::nullopt, ""), "Stol 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTask(names.placeName(c.table)), c.expected);
    }
}

TEST_F(OrderDisplayNamesTest, WaiterIsTheOrdersThenTheTablesThenTheRequester) {
    const RestaurantTable withWaiter =
        table(kRoomId, "").copyWith([](RestaurantTable& t) { t.waiterName = " Dilnoza "; });
    struct Case {
        const char* name;
        std::optional<RestaurantTable> table;
        std::optional<std::string> waiterId;
        std::optional<std::string> requestedBy;
        std::optional<std::string> expected;
    };
    // Each case makes a later source available to show which one wins. With u-gone as the order's
    // waiter and u-waiter as the requester, the result is still "Dilnoza", so the table comes
    // before the requester. dev-1 matches no seeded user and yields no name rather than its raw
    // id.
    const std::vector<Case> cases = {
        {"order's waiter", withWaiter, "u-waiter", "u-blank", "Name of u-waiter"},
        {"unknown waiter: the table's", withWaiter, "u-gone", "u-waiter", "Dilnoza"},
        {"blank user name: the table's", withWaiter, "u-blank", std::nullopt, "Dilnoza"},
        {"no table: the requester", std::nullopt, std::nullopt, "u-waiter", "Name of u-waiter"},
        {"a device as requester", std::nullopt, std::nullopt, "dev-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTask(names.waiterName(c.table, c.waiterId, c.requestedBy)), c.expected);
    }
}

TEST(OrderDisplayNames, LooksLikeIdMatchesAWholeUuidInEitherCase) {
    EXPECT_TRUE(OrderDisplayNames::looksLikeId("6F1C2A9E-1b2c-4d3e-8f90-aabbccddeeff"));
    // No trimming happens inside the check, so a caller holding padded text must trim it first.
    // The next line adds one digit at the end, which a prefix match would accept.
    EXPECT_FALSE(OrderDisplayNames::looksLikeId(" 6f1c2a9e-1b2c-4d3e-8f90-aabbccddeeff"));
    EXPECT_FALSE(OrderDisplayNames::looksLikeId("6f1c2a9e-1b2c-4d3e-8f90-aabbccddeeff0"));
    EXPECT_FALSE(OrderDisplayNames::looksLikeId("Zal 1"));
}

}  // namespace
}  // namespace kelmor
