/*
 * Checks which session and employee an OutboxPushContextReader gives for an order entry, reading a
 * real database file and a sign-in the test sets by hand. PushContextShifts stores shifts, then
 * hands the reader an entry built from a bare payload. The shifts must be stored before the
 * context is read, as the reader looks them up in that same database.
 */
#include "server/sync/outbox_push_context_reader.h"

#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace kelmor {
namespace {

using test::runTask;

struct PushContextShifts {
    // Declared first because the database path comes from it; members go in reverse order, so the
    // directory outlives the database.
    test::TempDir dir;
    std::shared_ptr<db::AppDatabase> database = std::make_shared<db::AppDatabase>(
        [f = dir.file("kelmor_pos.db")] { return f; }, db::appSchemaHooks());
    std::optional<std::string> signedIn;
    // Both lambdas read the members when called, so a test can change `signedIn` or close the
    // database after the reader is built.
    OutboxPushContextReader reader{[this] { return database; }, [this] { return signedIn; }};

    // A test may have closed the database already, so it is closed here only if still open.
    ~PushContextShifts() {
        if (!database->isClosed()) runTask(database->close());
    }
    void store(const std::string& id, const std::string& device, const std::string& user,
               bool closed = false) {
        Shift shift = test::sampleShift(id, device, closed);
        shift.userId = user;
        runTask(database->run([shift](db::Db& c) { db::ShiftsDao{}.upsert(c, shift); }));
    }
    OutboxPushContext contextOf(const std::string& payload) {
        db::OutboxEntryRow entry;
        entry.entityType = "order";
        entry.entityId = "o-1";
        entry.payload = payload;
        return runTask(reader.contextOf(entry));
    }
};

// The employee stays with the drawer the entry is booked to: a push after that drawer closed
// names its cashier, not the cashier of a drawer opened since.
TEST(OutboxPushContextReader, TheEmployeeIsTheSignInElseTheCashierOfTheBookedDrawer) {
    PushContextShifts shifts;
    shifts.store("s-1", "pos-1", "u-first", /*closed=*/true);
    shifts.store("s-2", "pos-2", "u-second");
    struct Case {
        const char* payload;
        std::optional<std::string> signedIn;
        OutboxPushContext expected;
    };
    // The session is s-2 in each row, the one drawer still open, even where the payload names s-1.
    // The employee follows the payload: s-1 gives u-first although closed, while s-gone was not
    // stored and falls back to u-second.
    for (const Case& c : {
             Case{R"({"deviceId":"pos-3","cashierSessionId":"s-1"})", {}, {"s-2", "u-first"}},
             Case{R"({"deviceId":"pos-3","cashierSessionId":"s-gone"})", {}, {"s-2", "u-second"}},
             Case{R"({"deviceId":"pos-3"})", {}, {"s-2", "u-second"}},
             Case{
                 R"({"deviceId":"pos-3","cashierSessionId":"s-1"})", "u-admin", {"s-2", "u-admin"}},
         }) {
        SCOPED_TRACE(std::string(c.payload) + " " + c.signedIn.value_or("<nobody>"));
        shifts.signedIn = c.signedIn;
        EXPECT_EQ(shifts.contextOf(c.payload), c.expected);
    }
}

// At shutdown the database closes before the last pushes: the sign-in alone is what is known.
TEST(OutboxPushContextReader, AClosedDatabaseLeavesTheSignInAlone) {
    PushContextShifts shifts;
    shifts.store("s-2", "pos-2", "u-second");
    shifts.signedIn = "u-admin";
    runTask(shifts.database->close());
    EXPECT_EQ(shifts.contextOf(R"({"deviceId":"pos-2"})"),
              (OutboxPushContext{std::nullopt, "u-admin"}));
}

}  // namespace
}  // namespace kelmor
