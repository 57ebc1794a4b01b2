/*
 * Checks the function that `reconciliationWindowStart` yields for the beginning of a
 * reconciliation window. Each test seeds sessions in a temporary database, builds that function
 * once, then calls it before and after moving a fixed clock. With open sessions the answer stays
 * put; with none it follows the clock.
 */
#include "server/sync/reconciliation_window.h"

#include "core/models/shift.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kelmor {
namespace {

const DateTime kWindowNow = DateTime::fromEpochSeconds(1'760'000'000, true);

// A session that is not open ends 60 seconds before `kWindowNow` whatever its age, so pass more
// than 60 to keep the end after the start.
Shift sessionStartedAt(std::string id, std::int64_t secondsBeforeNow, ShiftStatus status) {
    Shift session;
    session.id = id;
    session.shiftNumber = "S-" + id;
    session.userId = "u-" + id;
    session.deviceId = "pos-" + id;
    session.startTime = kWindowNow.addSeconds(-secondsBeforeNow);
    session.status = status;
    if (status != ShiftStatus::open) session.endTime = kWindowNow.addSeconds(-60);
    return session;
}

TEST(ReconciliationWindow, StartsAtTheEarliestOpenSessionAndStaysThereWhateverTheClockSays) {
    test::TempDatabase database(db::appSchemaHooks());
    // A closed session older than both open ones does not widen the window.
    for (const Shift& s : {sessionStartedAt("a", 3 * 3600, ShiftStatus::open),
                           sessionStartedAt("b", 40 * 3600, ShiftStatus::open),
                           sessionStartedAt("c", 90 * 3600, ShiftStatus::closed)})
        database.run([s](db::Db& c) { db::ShiftsDao{}.upsert(c, s); });
    test::FixedClock clock(kWindowNow);
    // The empty deleter leaves ownership with `database`, which is declared first and so outlives
    // this pointer.
    std::shared_ptr<db::AppDatabase> shared(&database.db(), [](db::AppDatabase*) {});

    const std::function<DateTime()> start =
        test::runTask(reconciliationWindowStart(shared, &clock));
    // Of the open sessions, 3 and 40 hours old, the older sets the start; the closed one at 90
    // hours is ignored.
    EXPECT_EQ(start(), kWindowNow.addSeconds(-40 * 3600));
    clock.set(kWindowNow.addSeconds(5 * 86400));
    EXPECT_EQ(start(), kWindowNow.addSeconds(-40 * 3600));
}

TEST(ReconciliationWindow, WithNoSessionOpenEachPassReadsTheLastDay) {
    test::TempDatabase database(db::appSchemaHooks());
    database.run([](db::Db& c) {
        db::ShiftsDao{}.upsert(c, sessionStartedAt("closed", 3600, ShiftStatus::closed));
    });
    test::FixedClock clock(kWindowNow);
    std::shared_ptr<db::AppDatabase> shared(&database.db(), [](db::AppDatabase*) {});

    const std::function<DateTime()> start =
        test::runTask(reconciliationWindowStart(shared, &clock));
    EXPECT_EQ(start(), kWindowNow.addSeconds(-86400));
    clock.set(kWindowNow.addSeconds(7200));
    // The same function reads the clock again: 7200 - 86400 = -79200, so the start is now 22 hours
    // before `kWindowNow`.
    EXPECT_EQ(start(), kWindowNow.addSeconds(7200 - 86400));
}

}  // namespace
}  // namespace kelmor
