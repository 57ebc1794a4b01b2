/*
 * Runs RoomsDao against a real database and checks what it stores, lists and removes. Each test
 * opens its own RoomsDatabase, fills it through upsertAll by way of seed, and reads it back
 * through listActive as bare ids, through findById, or as a raw table row. States that the tests
 * do not reach through the DAO, such as a deleted mark, a refusing trigger or an unreadable
 * record, are put in place with plain SQL after seeding, so seeding the same id again would undo a
 * deleted mark.
 */
#include "local_db/src/dao/rooms_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/tables/rooms_table.h"
#include "local_db/tests/support/dao_database.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::idsOf;

const RoomsDao roomsDao;

const DateTime kRoomCreated = DateTime::fromEpochSeconds(1'714'550'400);

Room makeRoom(const std::string& id, const std::function<void(Room&)>& tweak = {}) {
    Room r{
        .id = id,
        .name = "Hall " + id,
        .capacity = 40,
        .createdAt = kRoomCreated,
        .updatedAt = kRoomCreated,
    };
    // The default tweak is an empty std::function, which tests false here; calling it unchecked
    // would throw std::bad_function_call.
    if (tweak) tweak(r);
    return r;
}

class RoomsDatabase : public test::DaoDatabase<RoomsTable> {
public:
    void seed(const std::vector<Room>& rooms) {
        run([rooms](Db& c) { roomsDao.upsertAll(c, rooms); });
    }
    std::vector<std::string> listed() {
        return idsOf(run([](Db& c) { return roomsDao.listActive(c); }));
    }
};

TEST(RoomsDao, RowColumnsFollowTheRecord) {
    RoomsDatabase db;
    const Room room = makeRoom("r1", [](Room& r) {
        r.description = "by the window";
        r.displayOrder = 3;
        r.active = false;
        r.serviceFeePercent = 10.0;
        r.fixedPrice = 50000.0;
        r.hourlyPrice = 25000.0;
        r.parentRoomId = "r0";
        r.syncedAt = kRoomCreated;
    });
    db.seed({room});

    const RoomRow row = db.row("r1");
    EXPECT_EQ(row.name, "Hall r1");
    EXPECT_EQ(row.capacity, 40);
    EXPECT_EQ(row.displayOrder, 3);
    EXPECT_FALSE(row.active);
    EXPECT_EQ(row.serviceFeePercent, 10.0);
    EXPECT_EQ(row.fixedPrice, 50000.0);
    EXPECT_EQ(row.hourlyPrice, 25000.0);
    EXPECT_EQ(row.parentRoomId, "r0");
    EXPECT_EQ(row.syncedAt, kRoomCreated);
    EXPECT_FALSE(row.deleted);
    EXPECT_EQ(row.rawJson, encodeRecord(room));  // exactly as the record writes it
    EXPECT_EQ(db.run([](Db& c) { return roomsDao.findById(c, "r1"); }), room);
}

TEST(RoomsDao, ListActiveFiltersAndSorts) {
    RoomsDatabase db;
    db.seed({
        makeRoom("z",
                 [](Room& r) {
                     r.name = "Zal";
                     r.displayOrder = 1;
                 }),
        makeRoom("a",
                 [](Room& r) {
                     r.name = "Ayvon";
                     r.displayOrder = 1;
                 }),
        makeRoom("first",
                 [](Room& r) {
                     r.name = "Yozgi";
                     r.displayOrder = 0;
                 }),
        makeRoom("off", [](Room& r) { r.active = false; }),
        makeRoom("gone"),
    });
    // The statement touches the deleted column alone, so the read by id further down still gives
    // the room as it was seeded.
    db.sql("UPDATE rooms SET deleted = 1 WHERE id = 'gone'");

    // Display order comes first, so "first" leads with 0 although its name, Yozgi, sorts after
    // Ayvon. The two rooms sharing 1 come out as Ayvon, then Zal, though "z" was seeded before
    // "a".
    EXPECT_EQ(db.listed(), (std::vector<std::string>{"first", "a", "z"}));
    // A read by id sees inactive and deleted rooms alike.
    EXPECT_EQ(db.run([](Db& c) { return roomsDao.findById(c, "off"); }),
              makeRoom("off", [](Room& r) { r.active = false; }));
    EXPECT_EQ(db.run([](Db& c) { return roomsDao.findById(c, "gone"); }), makeRoom("gone"));
    EXPECT_EQ(db.run([](Db& c) { return roomsDao.findById(c, "nope"); }), std::nullopt);
}

TEST(RoomsDao, UpsertAllRevivesAndIsAllOrNothing) {
    RoomsDatabase db;
    db.seed({makeRoom("r1")});
    db.sql("UPDATE rooms SET deleted = 1 WHERE id = 'r1'");
    db.seed({makeRoom("r1", [](Room& r) { r.name = "Renamed"; })});
    EXPECT_EQ(db.listed(), std::vector<std::string>{"r1"});
    EXPECT_EQ(db.row("r1").name, "Renamed");

    // A room the database refuses takes the whole batch with it.
    db.sql("CREATE TRIGGER refuse BEFORE INSERT ON rooms WHEN NEW.id = 'bad' BEGIN "
           "SELECT RAISE(ABORT, 'refused'); END");
    // r2 stands before the refused room in the batch, so its absence from the list shows that rows
    // ahead of the failure are undone too.
    EXPECT_ANY_THROW(db.seed({makeRoom("r2"), makeRoom("bad")}));
    EXPECT_EQ(db.listed(), std::vector<std::string>{"r1"});

    // An empty batch changes nothing; it does not mean that no rooms are left.
    db.seed({});
    EXPECT_EQ(db.listed(), std::vector<std::string>{"r1"});
}

TEST(RoomsDao, MarkDeletedExcept) {
    struct Case {
        const char* name;
        std::vector<std::string> keep;
        int changed;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        // An empty answer from the cloud must not take the floor plan away.
        {"empty list", {}, 0, {"r1", "r2"}},
        {"every id, repeated", {"r2", "r1", "r2", "gone"}, 0, {"r1", "r2"}},
        {"one kept", {"r2", "r2"}, 1, {"r2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomsDatabase db;
        db.seed({makeRoom("r1", [](Room& r) { r.displayOrder = 1; }),
                 makeRoom("r2", [](Room& r) { r.displayOrder = 2; }), makeRoom("gone")});
        db.sql("UPDATE rooms SET deleted = 1 WHERE id = 'gone'");

        // The result counts rooms that go from live to deleted. Keeping r2 marks r1 and gives 1,
        // not 2, because "gone" was deleted beforehand. Naming "gone" among the ids to keep does
        // not bring it back, and repeated ids do not alter the count.
        EXPECT_EQ(db.run([&](Db& x) { return roomsDao.markDeletedExcept(x, c.keep); }), c.changed);
        EXPECT_EQ(db.listed(), c.listed);
    }
}

TEST(RoomsDao, UnreadableJsonFailsTheWholeList) {
    RoomsDatabase db;
    db.seed({makeRoom("r1"), makeRoom("r2")});
    // The text is valid JSON but an array, so it is decoding into a room that fails, not parsing.
    // The readable r1 is not returned on its own: the call throws instead of giving a shortened
    // list.
    db.sql("UPDATE rooms SET raw_json = '[1]' WHERE id = 'r2'");
    EXPECT_THROW(db.listed(), DecodingError);
}

}  // namespace
}  // namespace kelmor::db
