/*
 * Checks how RestaurantTablesDao keeps a restaurant table as columns plus a JSON record, and what
 * its writes do to the row's version. updateWithVersion demands the stored version and adds one,
 * upsert on an existing row always raises it, and the cloud sync leaves it alone together with the
 * occupancy of a table already stored. Reads by id include soft-deleted tables, lists do not.
 * Where a test needs a certain version, cloud_lsn or deleted flag, it seeds the row first and sets
 * those columns by SQL afterwards, because upsert itself changes the version and the flag.
 */
#include "local_db/src/dao/restaurant_tables_dao.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_text.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/tables/restaurant_tables_table.h"
#include "local_db/tests/support/dao_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::idsOf;

const RestaurantTablesDao restaurantTablesDao;

const DateTime kTableCreated = DateTime::fromEpochSeconds(1'714'550'400);  // whole seconds
const DateTime kTableLater = kTableCreated.addSeconds(3600);

// The room id is given on purpose. A table without one reads back with its section or an empty
// string as room id, so it would not compare equal to the record that was stored.
RestaurantTable makeTable(const std::string& id,
                          const std::function<void(RestaurantTable&)>& tweak = {}) {
    RestaurantTable t{
        .id = id,
        .deviceId = "server-1",
        .roomId = "hall",
        .number = 1,
        .section = "hall",
        .capacity = 4,
        .createdAt = kTableCreated,
        .updatedAt = kTableCreated,
    };
    if (tweak) tweak(t);
    return t;
}

// Sets the five fields that make up a table's occupancy, the same five a cloud sync must keep for
// a stored table. The argument is a copy, so the caller's table stays as it was.
RestaurantTable occupied(RestaurantTable t) {
    t.status = TableStatus::occupied;
    t.currentGuests = 3;
    t.currentOrderId = "o-7";
    t.waiterName = "Dilnoza";
    t.occupiedAt = kTableCreated.addSeconds(60);
    return t;
}

// Rows enter through upsert and so carry the normalised JSON. A test that needs older or broken
// JSON has to write raw_json by SQL.
class TablesDatabase : public test::DaoDatabase<RestaurantTablesTable> {
public:
    void seed(const std::vector<RestaurantTable>& tables) {
        run([tables](Db& c) {
            for (const RestaurantTable& t : tables)
                restaurantTablesDao.upsert(c, t);
        });
    }
    std::optional<RestaurantTable> find(const std::string& id) {
        return run([id](Db& c) { return restaurantTablesDao.findById(c, id); });
    }
};

// ---- the normalised JSON --------------------------------------------------------------------

TEST(RestaurantTablesDao, RoomIdIsNeverNullInStoredJson) {
    struct Case {
        const char* name;
        std::optional<std::string> roomId;
        std::string section;
        std::string storedRoomId;  // "roomId" of raw_json and of the record read back
    };
    // The record's own room id comes first, then the section, even if that is empty. Room R2 with
    // section R1 gives R2, no room with section R1 gives R1, and no room with an empty section
    // gives an empty string.
    const Case cases[] = {
        {"no room, empty section", std::nullopt, "", ""},
        {"no room, section names one", std::nullopt, "R1", "R1"},
        {"room given", "R2", "R1", "R2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RestaurantTable table = makeTable("t1", [&](RestaurantTable& t) {
            t.roomId = c.roomId;
            t.section = c.section;
        });

        const OrderedJson json = RestaurantTablesDao::normalizedJson(table);
        EXPECT_EQ(json.at("roomId"), c.storedRoomId);
        // Only the room id is touched: the rest is the record's own JSON, key order included.
        OrderedJson expected = table.toJson();
        expected["roomId"] = c.storedRoomId;
        // Compares the encoded texts, so a key that moved or a number written in another form
        // would fail as well.
        EXPECT_EQ(encodeJson(json), encodeJson(expected));

        TablesDatabase db;
        db.seed({table});
        const RestaurantTableRow row = db.row("t1");
        EXPECT_EQ(row.roomId, c.roomId);  // the column keeps the record's own value
        EXPECT_EQ(row.rawJson, encodeJson(expected));
        // The record read back can differ from the one stored: in the first two cases nullopt went
        // in, and an empty string or R1 comes out.
        EXPECT_EQ(db.find("t1")->roomId, c.storedRoomId);
    }
}

TEST(RestaurantTablesDao, OlderJsonTakesRoomIdFromColumnsAndTheRewriteKeepsIt) {
    struct Case {
        const char* name;
        const char* roomIdInJson;  // nullptr: the key is missing
        const char* roomIdColumn;  // SQL literal
        std::string expected;
    };
    // Three sources are tried in turn: a non-null key in the JSON, then the room_id column, then
    // the section. R1 in the JSON wins over R9 in the column, a missing or null key gives R9, and
    // with the column NULL too the result is "sec".
    const Case cases[] = {
        {"key missing, room_id set", nullptr, "'R9'", "R9"},
        {"key null, room_id set", "null", "'R9'", "R9"},
        {"key missing, room_id NULL", nullptr, "NULL", "sec"},
        {"key set", "\"R1\"", "'R9'", "R1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TablesDatabase db;
        OrderedJson old = makeTable("t1", [](RestaurantTable& t) { t.section = "sec"; }).toJson();
        // The value is JSON text, so parsing turns null into a JSON null and the quoted R1 into a
        // string. For nullptr the key has to be erased, because makeTable has already set the room
        // to "hall".
        if (c.roomIdInJson) {
            old["roomId"] = OrderedJson::parse(c.roomIdInJson);
        } else {
            old.erase("roomId");
        }
        old["legacyKey"] = 1;  // a key the record no longer knows
        // Written by plain SQL, since upsert would normalise the JSON and remove the very state
        // under test. The room id is pasted in as a literal so that a case can say NULL, while the
        // JSON is bound as a parameter.
        db.run([text = encodeJson(old), c](Db& x) {
            x.execute("INSERT INTO restaurant_tables (id, device_id, room_id, number, section, "
                      "status, created_at, updated_at, raw_json) VALUES ('t1', 'server-1', " +
                          std::string(c.roomIdColumn) + ", 1, 'sec', 'free', 0, 0, ?)",
                      text);
        });

        // The read alone already fills in the room id, before anything has been rewritten.
        EXPECT_EQ(db.find("t1")->roomId, c.expected);

        // The upgrade's rewrite: every table of the list again, in the current JSON form.
        db.run([](Db& x) {
            for (const RestaurantTable& t : restaurantTablesDao.listAll(x))
                restaurantTablesDao.rewriteRawJson(x, t);
        });
        const OrderedJson rewritten = OrderedJson::parse(db.row("t1").rawJson);
        EXPECT_EQ(rewritten.at("roomId"), c.expected);
        // Decoding drops keys the record does not know, so encoding it again leaves them out.
        EXPECT_FALSE(rewritten.contains("legacyKey"));
        // The rewrite touches the JSON and not the room_id column: where the column was NULL it
        // stays NULL, even though the JSON now says "sec".
        EXPECT_EQ(db.row("t1").roomId, c.roomIdColumn == std::string("NULL")
                                           ? std::nullopt
                                           : std::optional<std::string>("R9"));
    }
}

// ---- reads ----------------------------------------------------------------------------------

TEST(RestaurantTablesDao, ReadsByIdSeeDeletedTablesListsDoNot) {
    TablesDatabase db;
    db.seed({makeTable("t1"), makeTable("t2")});
    db.sql("UPDATE restaurant_tables SET deleted = 1, version = 6 WHERE id = 't1'");

    // The record gives no sign of the deletion, as it equals the one that was seeded. A caller
    // that must tell the two apart cannot do so from findById.
    EXPECT_EQ(db.find("t1"), makeTable("t1"));
    EXPECT_EQ(db.run([](Db& c) { return restaurantTablesDao.currentVersion(c, "t1"); }), 6);
    EXPECT_EQ(db.find("nope"), std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return restaurantTablesDao.currentVersion(c, "nope"); }),
              std::nullopt);
    EXPECT_EQ(idsOf(db.run([](Db& c) { return restaurantTablesDao.listAll(c); })),
              std::vector<std::string>{"t2"});
    // The JSON list returns the stored text itself, byte for byte.
    EXPECT_EQ(db.run([](Db& c) { return restaurantTablesDao.listAllJson(c); }),
              std::vector<std::string>{db.row("t2").rawJson});
}

TEST(RestaurantTablesDao, ListsSortByNumberThenIdAndFilterByRoomOrSection) {
    TablesDatabase db;
    db.seed({
        makeTable("b", [](RestaurantTable& t) { t.number = 2; }),
        makeTable("a", [](RestaurantTable& t) { t.number = 2; }),
        makeTable("c", [](RestaurantTable& t) { t.number = 1; }),
        // in the terrace by section only (no room id)
        makeTable("d",
                  [](RestaurantTable& t) {
                      t.number = 3;
                      t.roomId.reset();
                      t.section = "terrace";
                  }),
        // in the terrace by room id, with another section
        makeTable("e",
                  [](RestaurantTable& t) {
                      t.number = 0;
                      t.roomId = "terrace";
                      t.section = "other";
                  }),
    });
    // The numbers are 0, 1, 2, 2 and 3. The tables a and b tie on 2, and the id decides between
    // them although b was stored first.
    EXPECT_EQ(idsOf(db.run([](Db& c) { return restaurantTablesDao.listAll(c); })),
              (std::vector<std::string>{"e", "c", "a", "b", "d"}));

    struct Case {
        const char* name;
        std::optional<std::string> roomId;
        std::vector<std::string> ids;
    };
    // No room and an empty room both mean no filter. For "terrace", e matches by its room id
    // although its section is "other", and d by its section although it has no room id; e comes
    // first with number 0 against 3.
    const Case cases[] = {
        {"no room", std::nullopt, {"e", "c", "a", "b", "d"}},
        {"empty room", "", {"e", "c", "a", "b", "d"}},
        {"by room id or section", "terrace", {"e", "d"}},
        {"unknown room", "cellar", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        // The expected texts are collected in the order of the case's ids, so the comparison
        // checks the sorting of the filtered list too.
        for (const std::string& id : c.ids)
            expected.push_back(db.row(id).rawJson);
        EXPECT_EQ(db.run([&](Db& x) { return restaurantTablesDao.listAllJson(x, c.roomId); }),
                  expected);
    }
}

TEST(RestaurantTablesDao, UnreadableJsonFailsTheWholeList) {
    TablesDatabase db;
    db.seed({makeTable("t1"), makeTable("t2")});
    OrderedJson bad = makeTable("t2").toJson();
    // The text stays valid JSON, but "dirty" is no status the record accepts, so decoding it
    // throws.
    bad["status"] = "dirty";
    // Only raw_json is changed and the status column keeps its good value, so the errors below
    // show that the status is decoded from the JSON.
    db.run([text = encodeJson(bad)](Db& c) {
        c.execute("UPDATE restaurant_tables SET raw_json = ? WHERE id = 't2'", text);
    });
    EXPECT_THROW(db.find("t2"), DecodingError);
    EXPECT_THROW(db.run([](Db& c) { return restaurantTablesDao.listAll(c); }), DecodingError);
    // The plain texts are not read, so the raw list still answers.
    EXPECT_EQ(db.run([](Db& c) { return restaurantTablesDao.listAllJson(c); }).size(), 2u);
}

// ---- versioned and remote writes ------------------------------------------------------------

TEST(RestaurantTablesDao, UpdateWithVersion) {
    struct Case {
        const char* name;
        std::string id;
        std::int64_t expected;
        // Nothing here means the update must be refused, and error then holds the expected
        // message.
        std::optional<std::int64_t> result;
        const char* error;
    };
    // The expected version must equal the stored 5 exactly. A lower one (2) and a higher one (6)
    // are both refused, and a match stores 5 + 1 = 6.
    const Case cases[] = {
        {"stored version", "T7", 5, 6, nullptr},
        {"stale version", "T7", 2, {}, "VersionConflict(table:T7, expected=2, actual=5)"},
        {"newer than stored", "T7", 6, {}, "VersionConflict(table:T7, expected=6, actual=5)"},
        {"missing table", "T8", 5, {}, "Table T8 not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TablesDatabase db;
        db.seed({makeTable("T7")});
        // The deleted flag and the cloud_lsn are set so that the successful case can show that an
        // update leaves both alone.
        db.sql("UPDATE restaurant_tables SET version = 5, cloud_lsn = 42, deleted = 1 WHERE id = "
               "'T7'");
        const RestaurantTableRow before = db.row("T7");
        // Takes the id of the case: for T8 no row exists, and the row of T7 is then the one that
        // must stay unchanged.
        const RestaurantTable changed = occupied(makeTable(c.id));

        if (c.result) {
            EXPECT_EQ(db.run([&](Db& x) {
                return restaurantTablesDao.updateWithVersion(x, c.expected, changed);
            }),
                      *c.result);
            const RestaurantTableRow after = db.row("T7");
            EXPECT_EQ(after.version, *c.result);
            EXPECT_EQ(after.status, "occupied");
            EXPECT_EQ(after.currentOrderId, "o-7");
            EXPECT_EQ(db.find("T7"), changed);
            // A soft-deleted table stays deleted; the cloud's number is not the record's.
            EXPECT_TRUE(after.deleted);
            EXPECT_EQ(after.cloudLsn, 42);
            continue;
        }
        try {
            db.run([&](Db& x) {
                return restaurantTablesDao.updateWithVersion(x, c.expected, changed);
            });
            ADD_FAILURE() << "no error";
        } catch (const VersionConflict& e) {
            // A wrong version raises VersionConflict and a missing table StateError. The messages
            // differ, so an error of the wrong type fails on its text.
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.entity(), "table");
            EXPECT_EQ(e.actual(), 5);
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // A refused update leaves the whole row as it was, JSON and version included.
        EXPECT_EQ(db.row("T7"), before);
    }
}

TEST(RestaurantTablesDao, RemoteWriteNeverLowersTheVersion) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> stored;  // nothing: no row yet
        std::int64_t remote;
        std::int64_t version;
    };
    // An existing row gets the larger of stored + 1 and the event's version: 3 with 9 gives 9, 7
    // with 5 gives 8, and 7 with 7 gives 8 as well. An event version of 0 stands for none, so 3
    // becomes 4. A new row takes the event's version as it is.
    const Case cases[] = {
        {"new table", std::nullopt, 0, 0},
        {"new table with the event's version", std::nullopt, 4, 4},
        {"no event version", 3, 0, 4},
        {"event ahead of the row", 3, 9, 9},
        {"stale event", 7, 5, 8},
        {"event equal to the row", 7, 7, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TablesDatabase db;
        if (c.stored) {
            db.seed({makeTable("t1")});
            // The row is also marked deleted, so the check further down shows that a remote write
            // brings the table back.
            db.sql("UPDATE restaurant_tables SET deleted = 1, version = " +
                   std::to_string(*c.stored) + " WHERE id = 't1'");
        }
        const RestaurantTable remote = occupied(makeTable("t1"));
        db.run([&](Db& x) { restaurantTablesDao.upsert(x, remote, c.remote); });

        const RestaurantTableRow row = db.row("t1");
        EXPECT_EQ(row.version, c.version);
        EXPECT_FALSE(row.deleted);
        EXPECT_EQ(db.find("t1"), remote);
        // This holds even for a stale event: with 7 stored and 5 in the event the row moves to 8,
        // so an update that expects 7 no longer matches. If the version stayed at 7, that update
        // would overwrite the remote change unnoticed.
        if (c.stored) {
            // A terminal that still holds the version it read before is refused.
            EXPECT_THROW(db.run([&](Db& x) {
                return restaurantTablesDao.updateWithVersion(x, *c.stored, makeTable("t1"));
            }),
                         VersionConflict);
        }
    }
}

// ---- the cloud's floor plan -----------------------------------------------------------------

TEST(RestaurantTablesDao, SyncStoresANewTableFree) {
    TablesDatabase db;
    const RestaurantTable cloud = occupied(makeTable("t1"));
    db.run([&](Db& c) { restaurantTablesDao.syncStructureFromCloud(c, cloud); });

    EXPECT_EQ(db.find("t1"),
              cloud.copyWith([](RestaurantTable& t) { t.status = TableStatus::free; }));
    const RestaurantTableRow row = db.row("t1");
    EXPECT_EQ(row.status, "free");
    // A table first stored by the sync starts at version 0 and without a cloud_lsn, since the sync
    // supplies neither.
    EXPECT_EQ(row.version, 0);
    EXPECT_EQ(row.cloudLsn, std::nullopt);
    EXPECT_FALSE(row.deleted);
}

TEST(RestaurantTablesDao, SyncKeepsLocalOccupancyAndVersionAndRevives) {
    struct Case {
        const char* name;
        RestaurantTable stored;
    };
    const Case cases[] = {
        {"occupied here", occupied(makeTable("t1"))},
        // Empty stored values win as well: the cloud's occupancy is never taken.
        {"free here", makeTable("t1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TablesDatabase db;
        db.seed({c.stored});
        // No WHERE is needed, as the database holds this one table. The values 4 and 11 are there
        // to be found unchanged after the sync.
        db.sql("UPDATE restaurant_tables SET version = 4, cloud_lsn = 11, deleted = 1");

        // Carries structure and occupancy alike, with values that differ from the stored ones, so
        // the comparison shows which side each field came from.
        const RestaurantTable cloud = makeTable("t1", [](RestaurantTable& t) {
            t.roomId = "terrace";
            t.section = "terrace";
            t.number = 12;
            t.label = "Window";
            t.capacity = 6;
            t.fixedPrice = 15000.0;
            t.updatedAt = kTableLater;
            t.syncedAt = kTableLater;
            t.status = TableStatus::reserved;
            t.currentGuests = 9;
            t.currentOrderId = "cloud-order";
            t.waiterName = "Cloud";
            t.occupiedAt = kTableLater;
        });
        db.run([&](Db& x) { restaurantTablesDao.syncStructureFromCloud(x, cloud); });

        // The expected merge takes the cloud's record and puts the five stored occupancy fields
        // back. For the occupied case this gives number 12 and capacity 6 from the cloud, but 3
        // guests and order o-7 from the row.
        const RestaurantTable expected = cloud.copyWith([&](RestaurantTable& t) {
            t.status = c.stored.status;
            t.currentGuests = c.stored.currentGuests;
            t.currentOrderId = c.stored.currentOrderId;
            t.waiterName = c.stored.waiterName;
            t.occupiedAt = c.stored.occupiedAt;
        });
        EXPECT_EQ(db.find("t1"), expected);
        const RestaurantTableRow row = db.row("t1");
        EXPECT_EQ(row.number, 12);
        EXPECT_EQ(row.roomId, "terrace");
        // Besides the JSON, the status and order columns must keep the local values, or the row
        // would contradict its own record.
        EXPECT_EQ(row.status, std::string(enumName(c.stored.status)));
        EXPECT_EQ(row.currentOrderId, c.stored.currentOrderId);
        // The version is not raised, so a terminal that read version 4 before the sync can still
        // make its update.
        EXPECT_EQ(row.version, 4);
        EXPECT_EQ(row.cloudLsn, 11);
        EXPECT_FALSE(row.deleted);
    }
}

TEST(RestaurantTablesDao, MarkDeletedExcept) {
    struct Case {
        const char* name;
        std::set<std::string> keep;
        // Counts only the tables this call newly marks. "gone" is deleted beforehand and adds
        // nothing, even when it is absent from the set.
        int changed;
        std::vector<std::string> listed;
    };
    // With {"t2", "elsewhere"} the tables t1 and t3 are marked, which gives 2. An id that matches
    // no row is ignored, and being occupied does not protect t3.
    const Case cases[] = {
        // An empty answer from the cloud must not take the floor plan away.
        {"empty set", {}, 0, {"t1", "t2", "t3"}},
        {"every id", {"t1", "t2", "t3", "gone"}, 0, {"t1", "t2", "t3"}},
        {"some ids", {"t2", "elsewhere"}, 2, {"t2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TablesDatabase db;
        db.seed({makeTable("t1", [](RestaurantTable& t) { t.number = 1; }),
                 occupied(makeTable("t2", [](RestaurantTable& t) { t.number = 2; })),
                 occupied(makeTable("t3", [](RestaurantTable& t) { t.number = 3; })),
                 makeTable("gone", [](RestaurantTable& t) { t.number = 4; })});
        db.sql("UPDATE restaurant_tables SET deleted = 1 WHERE id = 'gone'");

        EXPECT_EQ(db.run([&](Db& x) { return restaurantTablesDao.markDeletedExcept(x, c.keep); }),
                  c.changed);
        // The list sorts by number, and the tables are numbered 1 to 3 so that the expected order
        // is fixed.
        EXPECT_EQ(idsOf(db.run([](Db& x) { return restaurantTablesDao.listAll(x); })), c.listed);
        EXPECT_EQ(db.row("t3").status, "occupied");  // marking touches nothing else
    }
}

}  // namespace
}  // namespace kelmor::db
