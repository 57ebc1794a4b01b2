/*
 * Checks how shifts are stored, looked up and hidden once deleted, using a new schema database per
 * test. Tests seed whole Shift values through upsert, change single columns with the DAO's mark
 * methods or raw SQL, then compare two views: the model the DAO returns and the raw row behind it.
 * That comparison matters because a shift is held both as JSON and as columns, and the sync and
 * deletion marks are set in the columns without touching the JSON. The lookup tests place shifts
 * around a fixed day start so that each filter or ordering rule decides a result.
 */
#include "local_db/src/dao/shifts_dao.h"

#include "local_db/src/tables/shifts_table.h"
#include "local_db/tests/support/schema_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::SchemaDatabase;

const ShiftsDao shiftsDao;

const DateTime kDayStart = DateTime::fromEpochSeconds(1'714'521'600);
constexpr std::int64_t kHour = 3600;

// Hours may lie outside 0 to 24 to reach neighbouring days: sessionHour(-5) is 18000 seconds
// before kDayStart.
DateTime sessionHour(std::int64_t h) {
    return kDayStart.addSeconds(h * kHour);
}

// Leaves status and endTime at their defaults, which the lookups below must treat as an open
// session. The designated initializers have to stay in the declaration order of Shift's fields.
Shift openSession(const std::string& id, const std::string& device, const std::string& user,
                  DateTime start) {
    return Shift{
        .id = id,
        .shiftNumber = "S-" + id,
        .userId = user,
        .userName = "Cashier " + user,
        .startTime = start,
        .beginningCash = 100.0,
        .deviceId = device,
        .createdAt = start,
        .updatedAt = start,
    };
}

// The user is fixed to u1, so closed sessions also compete in lookups for that user.
Shift closedSession(const std::string& id, const std::string& device, DateTime start,
                    DateTime end) {
    Shift s = openSession(id, device, "u1", start);
    s.status = ShiftStatus::closed;
    s.endTime = end;
    s.updatedAt = end;
    return s;
}

std::vector<std::string> idsOf(const std::vector<Shift>& sessions) {
    std::vector<std::string> ids;
    for (const Shift& s : sessions)
        ids.push_back(s.id);
    return ids;
}

// Keeps "no session" as nullopt, so a lookup that finds nothing fails a comparison instead of
// dereferencing an empty optional.
std::optional<std::string> idOf(const std::optional<Shift>& session) {
    if (!session) return std::nullopt;
    return session->id;
}

// seed() goes through upsert, so seeding an id that already exists rewrites its row; several tests
// rely on this. row() reads the stored columns directly, exposing values such as deleted, version
// and rawJson next to what the DAO returns.
class ShiftsDatabase : public SchemaDatabase {
public:
    void seed(const std::vector<Shift>& sessions) {
        run([sessions](Db& c) {
            for (const Shift& s : sessions)
                shiftsDao.upsert(c, s);
        });
    }
    ShiftRow row(const std::string& id) { return storedRow<ShiftsTable>(id); }
};

TEST(ShiftsDao, UpsertWritesTheColumnsAndResetsTheUnusedOnes) {
    ShiftsDatabase db;
    const Shift open = openSession("s1", "dev-1", "u1", sessionHour(8));
    db.seed({open});
    // Plants values that the second upsert must overwrite: version goes from 4 back to 0 and
    // cloud_lsn from 12 to NULL.
    db.sql("UPDATE shifts SET version = 4, cloud_lsn = 12 WHERE id = 's1'");

    const Shift closed = closedSession("s1", "dev-1", sessionHour(8), sessionHour(17));
    db.seed({closed});
    const ShiftRow row = db.row("s1");
    EXPECT_EQ(row.status, "closed");
    EXPECT_EQ(row.userId, "u1");
    EXPECT_EQ(row.startTime, sessionHour(8));
    EXPECT_EQ(row.endTime, sessionHour(17));
    EXPECT_EQ(row.version, 0);
    EXPECT_EQ(row.cloudLsn, std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return shiftsDao.findById(c, "s1"); }), closed);
}

TEST(ShiftsDao, SyncedMarkComesFromTheColumn) {
    ShiftsDatabase db;
    db.seed({openSession("s1", "dev-1", "u1", sessionHour(8))});
    db.run([](Db& c) { shiftsDao.markSynced(c, "s1", sessionHour(9)); });

    const std::optional<Shift> read = db.run([](Db& c) { return shiftsDao.findById(c, "s1"); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->syncedAt, sessionHour(9));
    // markSynced changed only the column, so the JSON still has no mark and findById must take
    // syncedAt from the column.
    EXPECT_EQ(Shift::fromJson(OrderedJson::parse(db.row("s1").rawJson)).syncedAt, std::nullopt);
    EXPECT_TRUE(db.run([](Db& c) { return shiftsDao.listUnsynced(c); }).empty());

    // Read, changed and written again, the session keeps the mark.
    db.seed({read->copyWith([](Shift& s) { s.closeNote = "checked"; })});
    EXPECT_EQ(db.row("s1").syncedAt, sessionHour(9));

    // A NULL column clears what the JSON says.
    db.sql("UPDATE shifts SET synced_at = NULL WHERE id = 's1'");
    EXPECT_EQ(db.run([](Db& c) { return shiftsDao.findById(c, "s1"); })->syncedAt, std::nullopt);
    EXPECT_EQ(idsOf(db.run([](Db& c) { return shiftsDao.listUnsynced(c); })),
              std::vector<std::string>{"s1"});
}

TEST(ShiftsDao, ActiveSessionIsTheOpenOneThatStartedLast) {
    ShiftsDatabase db;
    // Each decoy starts after "late" (hour 9) and would win if a filter were dropped: closedLater
    // at hour 10 without the open check, otherDevice at hour 12 without the device or user check.
    db.seed({openSession("early", "dev-1", "u1", sessionHour(7)),
             openSession("late", "dev-1", "u1", sessionHour(9)),
             closedSession("closedLater", "dev-1", sessionHour(10), sessionHour(11)),
             openSession("otherDevice", "dev-2", "u2", sessionHour(12))});

    EXPECT_EQ(idOf(db.run([](Db& c) { return shiftsDao.activeForDevice(c, "dev-1"); })), "late");
    EXPECT_EQ(idOf(db.run([](Db& c) { return shiftsDao.activeForUser(c, "u1"); })), "late");
    EXPECT_EQ(idOf(db.run([](Db& c) { return shiftsDao.activeForDevice(c, "dev-3"); })),
              std::nullopt);
    EXPECT_EQ(idOf(db.run([](Db& c) { return shiftsDao.activeForUser(c, "u9"); })), std::nullopt);
}

TEST(ShiftsDao, LastClosedForDeviceBreaksASameSecondTieByGreaterId) {
    ShiftsDatabase db;
    // Three sessions end at hour 10, so only the id can separate them. "b" is both the last
    // inserted and the last started, so getting "c" rules out either of those as the tie-break.
    db.seed({closedSession("a", "dev-1", sessionHour(6), sessionHour(10)),
             closedSession("c", "dev-1", sessionHour(7), sessionHour(10)),
             closedSession("b", "dev-1", sessionHour(8), sessionHour(10)),
             closedSession("older", "dev-1", sessionHour(1), sessionHour(9)),
             openSession("open", "dev-1", "u1", sessionHour(11))});

    EXPECT_EQ(idOf(db.run([](Db& c) { return shiftsDao.lastClosedForDevice(c, "dev-1"); })), "c");
    EXPECT_EQ(idOf(db.run([](Db& c) { return shiftsDao.lastClosedForDevice(c, "dev-2"); })),
              std::nullopt);
}

TEST(ShiftsDao, ListOverlappingRangeTakesEverySessionThatTouchesTheRange) {
    ShiftsDatabase db;
    const DateTime from = sessionHour(0);
    const DateTime to = sessionHour(24);
    // The boundary cases fix the range as including from but excluding to: ending exactly at from
    // counts, ending one second earlier does not, and starting exactly at to does not. An open
    // session has no end, so it still touches the range after starting five hours before it.
    db.seed({
        openSession("openSinceYesterday", "dev-1", "u1", sessionHour(-5)),
        closedSession("endedAtFrom", "dev-1", sessionHour(-8), from),
        closedSession("endedBeforeFrom", "dev-1", sessionHour(-8), from.addSeconds(-1)),
        closedSession("inside", "dev-2", sessionHour(9), sessionHour(12)),
        closedSession("startedAtTo", "dev-1", to, sessionHour(26)),
        openSession("startedBeforeTo", "dev-3", "u3", to.addSeconds(-1)),
    });

    // The expected order is latest start first: one second before hour 24, then hours 9, -5 and
    // -8. Sessions from three devices appear, since the range is not limited to one.
    EXPECT_EQ(idsOf(db.run([=](Db& c) { return shiftsDao.listOverlappingRange(c, from, to); })),
              (std::vector<std::string>{"startedBeforeTo", "inside", "openSinceYesterday",
                                        "endedAtFrom"}));
}

TEST(ShiftsDao, DeletedSessionIsOnlyFoundByIdAndStaysDeletedWhenRewritten) {
    ShiftsDatabase db;
    const Shift session = openSession("local", "dev-1", "u1", sessionHour(8));
    db.seed({session});
    const std::string json = db.row("local").rawJson;

    db.run([](Db& c) { shiftsDao.markDeleted(c, "local"); });
    // Deletion lives in the column alone; the stored JSON must stay identical.
    EXPECT_EQ(db.row("local").rawJson, json);
    EXPECT_TRUE(db.run([](Db& c) { return shiftsDao.listOpen(c); }).empty());
    EXPECT_TRUE(db.run([](Db& c) { return shiftsDao.listUnsynced(c); }).empty());
    EXPECT_EQ(db.run([](Db& c) { return shiftsDao.activeForDevice(c, "dev-1"); }), std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return shiftsDao.activeForUser(c, "u1"); }), std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return shiftsDao.findById(c, "local"); }), session);

    // A late full write of the superseded session (its close, say) must not revive it beside
    // the adopted one.
    db.seed({closedSession("local", "dev-1", sessionHour(8), sessionHour(18))});
    // The closed status proves that the rewrite reached the row, so upsert updates a deleted
    // session while leaving its deleted flag set.
    const ShiftRow row = db.row("local");
    EXPECT_TRUE(row.deleted);
    EXPECT_EQ(row.status, "closed");
    // Running from hour 8 to 18 on dev-1, this session would match both lookups if the flag were
    // ignored.
    EXPECT_EQ(db.run([](Db& c) { return shiftsDao.lastClosedForDevice(c, "dev-1"); }),
              std::nullopt);
    EXPECT_TRUE(db.run([=](Db& c) {
                      return shiftsDao.listOverlappingRange(c, sessionHour(0), sessionHour(24));
                  }).empty());
}

}  // namespace
}  // namespace kelmor::db
