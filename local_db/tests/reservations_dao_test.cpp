/*
 * Runs ReservationsDao against temporary databases and checks the two forms in which a reservation
 * is kept: the columns of its row and the whole record as JSON in raw_json. Records go in through
 * upsert and come back through findById, while db.row() shows the columns directly and plain SQL
 * sets up states such as a deleted row. Lists leave deleted rows out, but findById still returns
 * them. Each test builds its own database, so no test depends on the rows of another.
 */
#include "local_db/src/dao/reservations_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/tables/reservations_table.h"
#include "local_db/tests/support/dao_database.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::localAt;
using test::ScopedTimeZone;
using test::sortedIds;
using test::TempDatabase;

const ReservationsDao reservationsDao;

// Falls on a whole second. That matters for syncedAt, whose column drops any fraction, so these
// constants come back equal to what was stored.
const DateTime kReservationCreated = DateTime::fromEpochSeconds(1'709'000'000);
const DateTime kLater = kReservationCreated.addSeconds(600);

// A reservation that has not been synced. The tweak runs last and so can override any value set
// here; status is left at the record's own default.
Reservation makeReservation(const std::string& id,
                            const std::function<void(Reservation&)>& tweak = {}) {
    Reservation r{
        .id = id,
        .deviceId = "pos-1",
        .customerName = "Aziza",
        .customerPhone = "+998901234567",
        .date = kReservationCreated,
        .time = "19:30",
        .guestCount = 4,
        .tableIds = {"t1"},
        .createdAt = kReservationCreated,
        .updatedAt = kReservationCreated,
    };
    // Calling an empty std::function throws std::bad_function_call, and the default argument is
    // empty.
    if (tweak) tweak(r);
    return r;
}

// Adds the DAO's own write and read to the table's test database. Seeding through upsert gives
// rows whose columns and JSON agree, and tests that need them to differ change the row afterwards.
class ReservationsDatabase : public test::DaoDatabase<ReservationsTable> {
public:
    void seed(const std::vector<Reservation>& reservations) {
        run([reservations](Db& c) {
            for (const Reservation& r : reservations)
                reservationsDao.upsert(c, r);
        });
    }
    std::optional<Reservation> find(const std::string& id) {
        return run([id](Db& c) { return reservationsDao.findById(c, id); });
    }
};

TEST(ReservationsDao, RowColumnsFollowTheRecord) {
    ReservationsDatabase db;
    const Reservation r = makeReservation("r1", [](Reservation& r) {
        r.status = "no-show";
        r.updatedAt = kLater;
        r.syncedAt = kLater;
    });
    db.seed({r});
    const ReservationRow row = db.row("r1");
    EXPECT_EQ(row.deviceId, "pos-1");
    EXPECT_EQ(row.customerPhone, "+998901234567");
    EXPECT_EQ(row.date, kReservationCreated);
    EXPECT_EQ(row.time, "19:30");
    EXPECT_EQ(row.status, "no-show");
    EXPECT_EQ(row.updatedAt, kLater);
    EXPECT_EQ(row.syncedAt, kLater);
    EXPECT_FALSE(row.deleted);
    // The column holds exactly the text encodeRecord gives, so a changed encoding shows up here.
    EXPECT_EQ(row.rawJson, encodeRecord(r));
    // Full equality also covers customerName, guestCount and tableIds, which have no column and
    // can come only from the JSON.
    EXPECT_EQ(db.find("r1"), r);
}

TEST(ReservationsDao, ListByDateTakesTheLocalCalendarDay) {
    // In this POSIX notation the sign is reversed: UZT-5 lies five hours ahead of UTC. It has to
    // be in force before the first localAt call, and it keeps the day's limits independent of the
    // machine's own zone.
    ScopedTimeZone tz("UZT-5");
    ReservationsDatabase db;
    const auto at = [](const std::string& id, DateTime date) {
        return makeReservation(id, [&](Reservation& r) { r.date = date; });
    };
    // The dates sit on both edges of the 10th. Its first and last second belong to the day, while
    // the last second of the 9th and midnight of the 11th do not. The deleted one lies in the
    // middle, so only its flag can keep it out.
    db.seed({
        at("start", localAt(2024, 3, 10, 0)),
        at("evening", localAt(2024, 3, 10, 23, 59, 59)),
        at("next-midnight", localAt(2024, 3, 11, 0)),
        at("day-before", localAt(2024, 3, 9, 23, 59, 59)),
        at("deleted", localAt(2024, 3, 10, 12)),
    });
    db.sql("UPDATE reservations SET deleted = 1 WHERE id = 'deleted'");

    struct Case {
        const char* name;
        DateTime day;
    };
    const Case cases[] = {
        {"afternoon", localAt(2024, 3, 10, 15, 30)},
        {"the midnight itself", localAt(2024, 3, 10, 0)},
        // 20:00 UTC on the 9th is 01:00 on the 10th here.
        {"a UTC time of the evening before", localAt(2024, 3, 10, 1).toUtc()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ids are sorted before the comparison, so nothing is said here about the order in
        // which the list returns them.
        EXPECT_EQ(sortedIds(db.run([&](Db& x) { return reservationsDao.listByDate(x, c.day); })),
                  (std::vector<std::string>{"evening", "start"}));
    }
    // The end of the range is exclusive: the reservation at midnight of the 11th equals the end
    // and is left out.
    EXPECT_EQ(sortedIds(db.run([](Db& x) {
                  return reservationsDao.listBetween(x, localAt(2024, 3, 9, 0),
                                                     localAt(2024, 3, 11, 0));
              })),
              (std::vector<std::string>{"day-before", "evening", "start"}));
}

TEST(ReservationsDao, DeletableIdsAreTheSyncedOnesInTheWindow) {
    ReservationsDatabase db;
    const auto at = [](const std::string& id, std::int64_t offset, bool synced) {
        return makeReservation(id, [&](Reservation& r) {
            r.date = kReservationCreated.addSeconds(offset);
            if (synced) r.syncedAt = kReservationCreated;
        });
    };
    // Apart from the first, each row misses one condition: not synced, deleted, or out of the
    // window. The window includes its start and excludes its end, so offset 0 is in and offset
    // 100, exactly the end, is out.
    db.seed({at("synced", 0, true), at("local-only", 10, false), at("deleted", 20, true),
             at("outside", 100, true)});
    db.sql("UPDATE reservations SET deleted = 1 WHERE id = 'deleted'");

    EXPECT_EQ(db.run([](Db& c) {
        return reservationsDao.deletableIdsBetween(c, kReservationCreated,
                                                   kReservationCreated.addSeconds(100));
    }),
              std::vector<std::string>{"synced"});
    EXPECT_TRUE(db.find("deleted").has_value());  // still found by id
}

TEST(ReservationsDao, SyncedAtComesFromItsColumn) {
    ReservationsDatabase db;
    // The JSON keeps this quarter second and the column does not, which makes it visible which of
    // the two a read used.
    const DateTime withFraction = kReservationCreated.addMicros(250'000).toUtc();
    db.seed({makeReservation("r1", [&](Reservation& r) { r.syncedAt = withFraction; })});
    // The column's whole second, as a local time.
    EXPECT_EQ(db.find("r1")->syncedAt, kReservationCreated);

    db.run([](Db& c) { reservationsDao.markSynced(c, "r1", kLater); });
    EXPECT_EQ(db.find("r1")->syncedAt, kLater);
    // markSynced writes the column and leaves the JSON alone, so the old time is still in
    // raw_json. A read must therefore take syncedAt from the column after decoding the record.
    EXPECT_EQ(decodeRecord<Reservation>(db.row("r1").rawJson).syncedAt, withFraction);

    // An empty column wins as well: the JSON still has a time, yet the record reads as not synced.
    db.sql("UPDATE reservations SET synced_at = NULL");
    EXPECT_EQ(db.find("r1")->syncedAt, std::nullopt);

    db.run(
        [](Db& c) { reservationsDao.markSynced(c, "nope", kLater); });  // changes nothing, no error
}

TEST(ReservationsDao, StatusAndTableChangesRewriteTheStoredRecord) {
    ReservationsDatabase db;
    const Reservation stored =
        makeReservation("r1", [](Reservation& r) { r.syncedAt = kReservationCreated; });
    db.seed({stored});

    const std::optional<Reservation> seated =
        db.run([](Db& c) { return reservationsDao.updateStatus(c, "r1", "seated", kLater); });
    // Only the status and updatedAt change. syncedAt stays as it was, so an update through these
    // calls does not by itself mark the reservation as unsynced.
    const Reservation expectedSeated = stored.copyWith([](Reservation& r) {
        r.status = "seated";
        r.updatedAt = kLater;
    });
    // The changed record is returned, stored in the JSON and mirrored in the status column. All
    // three are checked, since a write to just one side would leave the row in disagreement with
    // its record.
    EXPECT_EQ(seated, expectedSeated);
    EXPECT_EQ(db.find("r1"), expectedSeated);
    EXPECT_EQ(db.row("r1").status, "seated");

    const DateTime evenLater = kLater.addSeconds(60);
    const std::optional<Reservation> moved = db.run([&](Db& c) {
        return reservationsDao.updateTableIds(c, "r1", {"t4", "t5"}, evenLater);
    });
    // Built on the result of the first change, so the "seated" status has to survive the change of
    // tables.
    const Reservation expectedMoved = expectedSeated.copyWith([&](Reservation& r) {
        r.tableIds = {"t4", "t5"};
        r.updatedAt = evenLater;
    });
    EXPECT_EQ(moved, expectedMoved);
    EXPECT_EQ(db.find("r1"), expectedMoved);
    EXPECT_EQ(db.row("r1").updatedAt, evenLater);

    // An unknown id gives nullopt instead of an error, and the existing row must come through both
    // calls untouched.
    const ReservationRow before = db.row("r1");
    EXPECT_EQ(
        db.run([](Db& c) { return reservationsDao.updateStatus(c, "nope", "seated", kLater); }),
        std::nullopt);
    EXPECT_EQ(
        db.run([](Db& c) { return reservationsDao.updateTableIds(c, "nope", {"t1"}, kLater); }),
        std::nullopt);
    EXPECT_EQ(db.row("r1"), before);
}

TEST(ReservationsDao, EmptyTableListIsRefusedBeforeAnyRead) {
    // No reservations table at all: a read would fail with SQLite's error instead.
    TempDatabase db;
    try {
        db.run([](Db& c) { return reservationsDao.updateTableIds(c, "nope", {}, kLater); });
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "tableIds bo'sh bo'lmasin — bronni bekor qiling");
    }
}

TEST(ReservationsDao, SoftDeleteAll) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        // Counts the rows that went from live to deleted, not the ids passed in: {"a", "a"} gives
        // 1, and an id that is unknown or already deleted adds 0.
        int changed;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"empty list", {}, 0, {"a", "b"}},
        {"same id twice", {"a", "a"}, 1, {"b"}},
        {"unknown and already deleted ids", {"nope", "gone"}, 0, {"a", "b"}},
        {"both", {"b", "a", "gone"}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReservationsDatabase db;
        db.seed({makeReservation("a"), makeReservation("b"), makeReservation("gone")});
        db.sql("UPDATE reservations SET deleted = 1 WHERE id = 'gone'");
        const std::string rawBefore = db.row("a").rawJson;

        EXPECT_EQ(db.run([&](Db& x) { return reservationsDao.softDeleteAll(x, c.ids, kLater); }),
                  c.changed);
        // A window of one second is enough, because the seeded reservations share the same date.
        EXPECT_EQ(sortedIds(db.run([](Db& x) {
                      return reservationsDao.listBetween(x, kReservationCreated,
                                                         kReservationCreated.addSeconds(1));
                  })),
                  c.listed);
        EXPECT_EQ(db.row("gone").updatedAt, kReservationCreated);  // not deleted again
        for (const std::string& id : {std::string("a"), std::string("b")}) {
            // An id missing from the expected list is one this call deleted. For "same id twice"
            // that is a, whose updated_at must be kLater, while b keeps its first time.
            const bool dropped = std::find(c.listed.begin(), c.listed.end(), id) == c.listed.end();
            EXPECT_EQ(db.row(id).updatedAt, dropped ? kLater : kReservationCreated) << id;
        }
        // The delete changes columns only, so the updatedAt inside the JSON is older than the
        // column's afterwards.
        EXPECT_EQ(db.row("a").rawJson, rawBefore);
    }
}

TEST(ReservationsDao, UpsertRevivesADeletedReservation) {
    ReservationsDatabase db;
    db.seed({makeReservation("r1")});
    db.run([](Db& c) { reservationsDao.softDeleteAll(c, {"r1"}, kLater); });
    // The same record is written again, and upsert clears the deleted flag although nothing in the
    // record asks for it.
    db.seed({makeReservation("r1")});
    EXPECT_FALSE(db.row("r1").deleted);
}

TEST(ReservationsDao, UnreadableJsonFailsTheWholeList) {
    ReservationsDatabase db;
    db.seed({makeReservation("r1"), makeReservation("r2")});
    // This is well-formed JSON that lacks the record's other fields, so the failure comes from
    // decoding the record and not from parsing the text.
    db.sql("UPDATE reservations SET raw_json = '{\"id\": \"r2\"}' WHERE id = 'r2'");
    // One bad row makes the whole call throw. It is not skipped, and the readable r1 is not
    // returned without it.
    EXPECT_THROW(db.run([](Db& c) {
        return reservationsDao.listBetween(c, kReservationCreated,
                                           kReservationCreated.addSeconds(1));
    }),
                 DecodingError);
}

}  // namespace
}  // namespace kelmor::db
