/*
 * Checks how a device takes, renews, loses and gives up a timed lease on an order, run against a
 * temporary database. The tests share LocksDatabase, whose helpers run one DAO call each and whose
 * settable clock drives the DAO. The usual path is to take a lease at kLockT0, move the clock,
 * make a second call, then compare its result or error with the stored row. The order matters,
 * because the end of a lease is computed from the clock at the moment of the call.
 */
#include "local_db/src/dao/order_locks_dao.h"

#include "local_db/src/dao/state_error.h"
#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_database.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using namespace std::chrono_literals;
using test::FixedClock;
using test::TempDatabase;

// 2024-05-01 10:00:00 UTC.
const DateTime kLockT0 = DateTime::fromEpochSeconds(1'714'557'600);

// Offsets count from kLockT0, so with the default 30 s lease at(30) is its exact end and at(29,
// 999'999) the last microsecond before it.
DateTime at(std::int64_t seconds, std::int64_t micros = 0) {
    return kLockT0.addSeconds(seconds).addMicros(micros);
}

class LocksDatabase : public TempDatabase {
public:
    LocksDatabase() : TempDatabase(appSchemaHooks()) {}

    OrderLockRow acquire(const std::string& order, const std::string& device,
                         const std::optional<std::string>& employee, bool force,
                         std::chrono::seconds ttl = 30s) {
        return run([&](Db& c) { return dao.acquire(c, order, device, employee, force, ttl); });
    }
    void heartbeat(const std::string& device, const std::string& order,
                   std::chrono::seconds ttl = 30s) {
        run([&](Db& c) { dao.heartbeat(c, device, order, ttl); });
    }
    // Reads the row by key without going through the DAO, so a test can see what was written apart
    // from what the DAO considers a live lease; holder() gives that second view.
    std::optional<OrderLockRow> stored(const std::string& order) {
        return run([&](Db& c) { return OrderLocksTable::findByKey(c, order); });
    }
    // D1 takes o1 for employee E1 at the current time; then the clock moves to `now`.
    OrderLockRow leaseOfD1Then(const DateTime& now) {
        // The lease is taken before the clock moves, so its row runs from T0 to T0 + 30 s whatever
        // `now` is. The returned row serves as the "before" image when a refused call must leave
        // the row unchanged.
        const OrderLockRow lease = acquire("o1", "D1", "E1", false);
        clock.set(now);
        return lease;
    }
    std::optional<OrderLockRow> holder(const std::string& order) {
        return run([&](Db& c) { return dao.currentHolder(c, order); });
    }

    // Declared before dao, since members are initialised in declaration order and dao is built
    // from this clock.
    FixedClock clock{kLockT0};
    OrderLocksDao dao{clock};
};

TEST(OrderLocksDao, AcquireAgainstAStoredLease) {
    // The expected conflict text spells out a time of day, 10:00:30, so the zone is pinned to UTC
    // rather than left to the machine.
    test::ScopedTimeZone zone("UTC0");
    // Device D1 holds o1 for employee E1 from T0 to T0 + 30 s; at `now`, `device` acquires it.
    struct Case {
        const char* name;
        DateTime now;
        const char* device;
        bool force;
        const char* conflict;  // the LockConflict text, or null when the acquire succeeds
        DateTime acquiredAt;   // of the stored lease afterwards
    };
    // A lease is live while now is before its end: at 29.999 s D2 is refused, at 30 s it gets the
    // order. Renewing a live lease keeps acquiredAt, so D1 at +10 s still shows T0, while a
    // take-over or a return after the end starts afresh, so D1 at +45 s shows +45 s.
    const Case cases[] = {
        {"holder renews its live lease", at(10), "D1", false, nullptr, at(0)},
        {"holder renews with force", at(10), "D1", true, nullptr, at(0)},
        {"other device, live lease",
         at(29, 999'000),
         "D2",
         false,
         "LockConflict(order=o1, heldBy=D1, expires=2024-05-01 10:00:30.000)",
         {}},
        {"other device forces a take-over", at(10), "D2", true, nullptr, at(10)},
        {"lease ending this very second is free", at(30), "D2", false, nullptr, at(30)},
        {"lease ended a fraction ago is free", at(30, 900'000), "D2", false, nullptr,
         at(30, 900'000)},
        {"holder comes back after expiry", at(45), "D1", false, nullptr, at(45)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocksDatabase db;
        const OrderLockRow before = db.leaseOfD1Then(c.now);

        if (c.conflict) {
            try {
                db.acquire("o1", c.device, std::nullopt, c.force);
                // Reached only when the acquire did not throw. The failure is not fatal, so the
                // stored row is still checked below.
                ADD_FAILURE() << "no conflict";
            } catch (const LockConflict& e) {
                EXPECT_STREQ(e.what(), c.conflict);
                EXPECT_EQ(e.order(), "o1");
                EXPECT_EQ(e.heldBy(), "D1");
                EXPECT_EQ(e.employee(), "E1");
                EXPECT_EQ(e.expires().epochSeconds(), at(30).epochSeconds());
            }
            EXPECT_EQ(db.stored("o1"), before);
            continue;
        }
        // The caller's employee replaces the stored one, null included.
        const OrderLockRow got = db.acquire("o1", c.device, std::nullopt, c.force, 60s);
        EXPECT_EQ(got, db.stored("o1"));
        EXPECT_EQ(got.deviceId, c.device);
        EXPECT_EQ(got.employeeId, std::nullopt);
        // Compared in whole seconds because the DAO drops the fraction: an acquire at 30.9 s is
        // stored as second 30, while the case holds 30.9 s.
        EXPECT_EQ(got.acquiredAt.epochSeconds(), c.acquiredAt.epochSeconds());
        // The 60 s here differs from the first lease's 30 s, which shows that the new end is
        // counted from now with the new length: a renewal at +10 s ends at +70 s, not at +30 s or
        // +90 s.
        EXPECT_EQ(got.expiresAt.epochSeconds(), c.now.addSeconds(60).epochSeconds());
        EXPECT_EQ(got.lastHeartbeatAt.epochSeconds(), c.now.epochSeconds());
    }
}

TEST(OrderLocksDao, AcquireFreeOrderStoresWholeSeconds) {
    LocksDatabase db;
    // At T0 + 0.9 s the fraction is cut before the length is added, so the lease runs from T0 to
    // T0 + 30 s, not to 30.9 s.
    db.clock.set(at(0, 900'000));
    const OrderLockRow got = db.acquire("o1", "D1", "E1", false);
    EXPECT_EQ(got.orderId, "o1");
    EXPECT_EQ(got.employeeId, "E1");
    EXPECT_EQ(got.acquiredAt, at(0));
    EXPECT_EQ(got.expiresAt, at(30));
    EXPECT_EQ(got.lastHeartbeatAt, at(0));
}

TEST(OrderLocksDao, TwoDevicesRacingForAFreeOrder) {
    LocksDatabase db;
    std::vector<std::string> outcomes;
    int finished = 0;
    // A coroutine lambda reads its captures from the closure object, so `attempt` is a named local
    // that outlives both calls instead of a temporary.
    auto attempt = [&](const char* device) -> QCoro::Task<void> {
        try {
            auto acquire = [&db, device](Db& c) {
                return db.dao.acquire(c, "o1", device, std::nullopt, false, 30s);
            };
            // Awaits the database directly instead of using the fixture's acquire helper, which
            // returns only once the result is there and would not let the attempts overlap. A
            // LockConflict thrown in the work comes out of this co_await.
            OrderLockRow row = co_await db->run(acquire);
            outcomes.push_back("lease " + row.deviceId);
        } catch (const LockConflict& e) {
            outcomes.push_back("conflict held by " + e.heldBy());
        }
        // Counted after the outcome is recorded, so finished == 2 means both entries are in the
        // vector.
        ++finished;
    };
    auto first = attempt("D1");
    auto second = attempt("D2");
    ASSERT_TRUE(test::spinUntil([&] { return finished == 2; }));
    // The attempt started first wins, and the other must see its row rather than store a second
    // lease.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"lease D1", "conflict held by D1"}));
    EXPECT_EQ(db.stored("o1")->deviceId, "D1");
}

TEST(OrderLocksDao, Heartbeat) {
    struct Case {
        const char* name;
        DateTime now;
        const char* device;
        const char* order;
        const char* error;  // the StateError text, or null when the lease is extended
    };
    // What counts is that the row still names the device, not that the lease is live: D1 may
    // extend at +90 s a lease that ended at +30 s, as long as nobody took the order meanwhile.
    const Case cases[] = {
        {"holder, live lease", at(20), "D1", "o1", nullptr},
        {"holder, expired lease nobody replaced", at(90), "D1", "o1", nullptr},
        {"another device", at(20), "D2", "o1", "No active lock for o1 held by D2"},
        {"an order without a lease", at(20), "D1", "o2", "No active lock for o2 held by D1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocksDatabase db;
        const OrderLockRow before = db.leaseOfD1Then(c.now);

        if (c.error) {
            try {
                db.heartbeat(c.device, c.order);
                ADD_FAILURE() << "no error";
            } catch (const StateError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(db.stored("o1"), before);
            EXPECT_EQ(db.stored("o2"), std::nullopt);
            continue;
        }
        // The new end is now plus the given length, not the old end plus it: at +20 s the lease
        // ends at +35 s, and at +90 s at +105 s.
        db.heartbeat(c.device, c.order, 15s);
        const OrderLockRow after = *db.stored("o1");
        EXPECT_EQ(after.expiresAt, c.now.addSeconds(15));
        EXPECT_EQ(after.lastHeartbeatAt, c.now);
        EXPECT_EQ(after.acquiredAt, before.acquiredAt);
        EXPECT_EQ(after.employeeId, "E1");
        // A lease that had run out counts as held again after the heartbeat.
        EXPECT_EQ(db.holder("o1"), after);
    }
}

TEST(OrderLocksDao, ReleaseOnlyByTheHolder) {
    LocksDatabase db;
    db.acquire("o1", "D1", std::nullopt, false);
    // A release by a device that does not hold the order leaves the row alone and raises no error.
    db.run([&](Db& c) { db.dao.release(c, "D2", "o1"); });
    EXPECT_EQ(db.stored("o1")->deviceId, "D1");
    db.run([&](Db& c) { db.dao.release(c, "D1", "o1"); });
    EXPECT_EQ(db.stored("o1"), std::nullopt);
    // Releasing twice is allowed, so a caller may repeat a release without checking first.
    EXPECT_NO_THROW(db.run([&](Db& c) { db.dao.release(c, "D1", "o1"); }));
}

TEST(OrderLocksDao, CurrentHolderOnlyWhileTheLeaseRuns) {
    LocksDatabase db;
    db.acquire("o1", "D1", std::nullopt, false);
    // The end itself is outside the lease: one microsecond before 30 s it is held, at 30 s it is
    // not.
    for (const auto& [now, live] : {std::pair{at(29, 999'999), true}, std::pair{at(30), false},
                                    std::pair{at(30, 500'000), false}}) {
        SCOPED_TRACE(now.micros);
        db.clock.set(now);
        EXPECT_EQ(db.holder("o1").has_value(), live);
    }
    EXPECT_EQ(db.holder("o2"), std::nullopt);
}

// A time server sets the wall clock back a day: the lease must not hold for that day. It holds
// through a step of a second or two, and its holder's heartbeat takes it up again.
TEST(OrderLocksDao, AWallClockSetBackDoesNotStretchALease) {
    struct Case {
        const char* name;
        std::int64_t step;  // seconds the clock moves right after the lease was taken
        bool liveForD1;
    };
    // The limit lies between the two small steps: 2 s back still counts as live, 3 s back does
    // not. Judged by its end alone, the lease set back a day would last another 86,430 s.
    for (const Case& c : {Case{"set back a day", -86'400, false}, Case{"set back 2 s", -2, true},
                          Case{"set back 3 s", -3, false}, Case{"not moved", 0, true}}) {
        SCOPED_TRACE(c.name);
        LocksDatabase db;
        db.leaseOfD1Then(at(c.step));
        EXPECT_EQ(db.holder("o1").has_value(), c.liveForD1);
        if (c.liveForD1) {
            EXPECT_THROW(db.acquire("o1", "D2", std::nullopt, false), LockConflict);
            continue;
        }
        // Another device takes it at once.
        EXPECT_EQ(db.acquire("o1", "D2", std::nullopt, false).deviceId, "D2");
        // The new row takes its times from the clock as it now reads, so D2's lease is live at
        // once.
        EXPECT_EQ(db.holder("o1")->deviceId, "D2");
    }

    LocksDatabase db;
    db.leaseOfD1Then(at(-86'400));
    // The heartbeat rewrites the lease's times from the set-back clock, so D1 holds the order for
    // 30 s from there and D2 is refused again.
    db.heartbeat("D1", "o1");
    EXPECT_EQ(db.holder("o1")->deviceId, "D1");
    EXPECT_THROW(db.acquire("o1", "D2", std::nullopt, false), LockConflict);
}

}  // namespace
}  // namespace kelmor::db
