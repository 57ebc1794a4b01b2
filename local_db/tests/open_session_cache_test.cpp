/*
 * Checks that the remembered open session of a device keeps matching the shifts table while
 * sessions open, close, are rolled back or are changed through another connection. The tests store
 * shifts and then ask the same cache object again, so an answer kept too long shows up as a stale
 * id. Two questions are asked: the device's own open session, and the session it books to, which
 * may belong to another device.
 */
#include "local_db/src/dao/open_session_cache.h"

#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/tests/support/schema_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor::db {
namespace {

using test::SchemaDatabase;

const DateTime kStart = DateTime::fromEpochSeconds(1'714'521'600);

// The offset is in seconds and decides which of several open sessions counts as opened first.
// Storing the same id again with the closed status is how the tests close a session.
Shift session(const std::string& id, const std::string& device, ShiftStatus status,
              std::int64_t startOffset = 0) {
    return Shift{.id = id,
                 .shiftNumber = "S-" + id,
                 .userId = "u-" + id,
                 .userName = "Cashier",
                 .startTime = kStart.addSeconds(startOffset),
                 .status = status,
                 .deviceId = device,
                 .createdAt = kStart,
                 .updatedAt = kStart};
}

struct Fixture {
    SchemaDatabase temp;
    std::shared_ptr<OpenSessionCache> cache = std::make_shared<OpenSessionCache>();

    std::optional<std::string> lookUp(const std::string& device) {
        // The closure holds its own shared pointer and its own copy of the device id, so neither
        // depends on the caller's variables.
        return temp.run([cache = cache, device](Db& c) { return cache->sessionIdOf(c, device); });
    }
    std::optional<std::string> bookingOf(const std::string& device) {
        return temp.run(
            [cache = cache, device](Db& c) { return cache->bookingSessionIdOf(c, device); });
    }
    void store(const Shift& s) {
        temp.run([s](Db& c) { ShiftsDao{}.upsert(c, s); });
    }
};

TEST(OpenSessionCache, FollowsOpensAndClosesOfThisConnection) {
    Fixture f;
    EXPECT_EQ(f.lookUp("dev-1"), std::nullopt);
    f.store(session("s-1", "dev-1", ShiftStatus::open));
    EXPECT_EQ(f.lookUp("dev-1"), "s-1");
    EXPECT_EQ(f.lookUp("dev-2"), std::nullopt);
    f.store(session("s-1", "dev-1", ShiftStatus::closed));
    EXPECT_EQ(f.lookUp("dev-1"), std::nullopt);
    f.store(session("s-2", "dev-1", ShiftStatus::open, 60));
    EXPECT_EQ(f.lookUp("dev-1"), "s-2");
    // A write elsewhere leaves the remembered answer standing.
    f.temp.sql("CREATE TABLE scratch (x INTEGER)");
    f.temp.sql("INSERT INTO scratch VALUES (1)");
    EXPECT_EQ(f.lookUp("dev-1"), "s-2");
}

// A device without a drawer of its own books to the one opened first, and the remembered pick
// follows every open and close.
TEST(OpenSessionCache, BooksADeviceWithoutADrawerToTheFirstOpened) {
    Fixture f;
    EXPECT_EQ(f.bookingOf("pos-3"), std::nullopt);
    f.store(session("s-2", "pos-2", ShiftStatus::open, 60));
    EXPECT_EQ(f.bookingOf("pos-3"), "s-2");
    // s-1 is stored after s-2 but starts 60 seconds earlier, so the pick must go by start time and
    // not by the order of the writes.
    f.store(session("s-1", "pos-1", ShiftStatus::open));
    EXPECT_EQ(f.bookingOf("pos-3"), "s-1");
    EXPECT_EQ(f.bookingOf("pos-2"), "s-2");
    f.store(session("s-1", "pos-1", ShiftStatus::closed));
    EXPECT_EQ(f.bookingOf("pos-3"), "s-2");
    // With its own session closed, pos-1 falls back to the first opened one just as pos-3 does.
    EXPECT_EQ(f.bookingOf("pos-1"), "s-2");
    f.store(session("s-2", "pos-2", ShiftStatus::closed));
    EXPECT_EQ(f.bookingOf("pos-3"), std::nullopt);
}

// A session read inside a transaction that was then undone never existed: it must not be
// handed out afterwards, whether the closure's own savepoint or the whole transaction undid it.
TEST(OpenSessionCache, ForgetsWhatARollbackUndid) {
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "savepoint" : "transaction");
        Fixture f;
        f.store(session("s-1", "dev-1", ShiftStatus::open));
        EXPECT_EQ(f.lookUp("dev-1"), "s-1");
        const auto seenInside = f.temp.run([cache = f.cache, nested](Db& c) {
            std::optional<std::string> seen;
            auto undone = [&](Db& t) {
                ShiftsDao{}.upsert(t, session("s-1", "dev-1", ShiftStatus::closed));
                ShiftsDao{}.upsert(t, session("s-9", "dev-1", ShiftStatus::open, 60));
                // This look-up gives the cache the chance to remember s-9 before the throw undoes
                // it; without it there would be nothing to forget.
                seen = cache->sessionIdOf(t, "dev-1");
                throw std::runtime_error("undo");
            };
            try {
                if (nested) {
                    // The exception is not caught between the two calls, so it passes through both
                    // before it reaches the catch.
                    c.transaction([&](Db& outer) { outer.transaction(undone); });
                } else {
                    c.transaction(undone);
                }
            } catch (const std::runtime_error&) {
            }
            return seen;
        });
        // seen lives outside the transaction and survives the rollback. It proves that the look-up
        // inside did answer with the uncommitted session.
        EXPECT_EQ(seenInside, "s-9");
        EXPECT_EQ(f.lookUp("dev-1"), "s-1");
    }
}

// Another connection to the file (a repair tool, a second process) changes the sessions behind
// the worker's back.
TEST(OpenSessionCache, SeesCommitsOfAnotherConnection) {
    Fixture f;
    f.store(session("s-1", "dev-1", ShiftStatus::open));
    EXPECT_EQ(f.lookUp("dev-1"), "s-1");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(f.temp.path().c_str(), &other), SQLITE_OK);
    // Outside an explicit transaction SQLite commits the UPDATE at once. The cache is not told of
    // it and has to find out through its own connection at the next look-up.
    EXPECT_EQ(sqlite3_exec(other, "UPDATE shifts SET status = 'closed' WHERE id = 's-1'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(f.lookUp("dev-1"), std::nullopt);
}

}  // namespace
}  // namespace kelmor::db
