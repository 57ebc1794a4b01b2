/*
 * Exercises the log of adopted sessions against a fresh temporary database in each test. Rows go
 * in through record() and come back through the unresolved() helper, so the checks see what was
 * stored. Together the tests hold that an unresolved record blocks another for the same adopted
 * id, that resolving it lifts the block, and that a record shares the fate of the transaction it
 * was written in.
 */
#include "local_db/src/dao/session_adoptions_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

const DateTime kAdoptionNow = DateTime::fromEpochSeconds(1'714'564'800);

const SessionAdoptionsDao sessionAdoptionsDao;

std::vector<SessionAdoptionRow> unresolved(TempDatabase& db) {
    return db.run([](Db& c) { return sessionAdoptionsDao.unresolved(c); });
}

TEST(SessionAdoptionsDao, RecordsEachAdoptedSessionOnce) {
    TempDatabase db(appSchemaHooks());
    db.run([](Db& c) {
        sessionAdoptionsDao.record(c, "cloud-1", kAdoptionNow, "dev-1", "local-1");
        // The drainer adopting the same cloud session again records nothing new.
        sessionAdoptionsDao.record(c, "cloud-1", kAdoptionNow.addSeconds(60), "dev-2", "local-2");
        sessionAdoptionsDao.record(c, "cloud-2", kAdoptionNow.addSeconds(90), "dev-2", "local-3");
    });
    const std::vector<SessionAdoptionRow> rows = unresolved(db);
    // ASSERT stops the test here on a wrong count, since the indexing below would otherwise run
    // past the end. Reading by position also requires cloud-1, recorded first, to come back ahead
    // of cloud-2.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].adoptedSessionId, "cloud-1");
    EXPECT_EQ(rows[0].deviceId, "dev-1");
    EXPECT_EQ(rows[0].supersededSessionId, "local-1");
    EXPECT_EQ(rows[0].adoptedAt, kAdoptionNow);
    EXPECT_FALSE(rows[0].resolved);
    EXPECT_EQ(rows[1].adoptedSessionId, "cloud-2");
    EXPECT_EQ(rows[1].supersededSessionId, "local-3");
}

// A resolved record no longer blocks a new one, and is not listed.
TEST(SessionAdoptionsDao, ResolvedRecordsAreLeftOut) {
    TempDatabase db(appSchemaHooks());
    db.run([](Db& c) {
        sessionAdoptionsDao.record(c, "cloud-1", kAdoptionNow, "dev-1", "local-1");
        c.execute("UPDATE session_adoptions SET resolved = 1");
        sessionAdoptionsDao.record(c, "cloud-1", kAdoptionNow.addSeconds(60), "dev-1", "local-2");
    });
    const std::vector<SessionAdoptionRow> rows = unresolved(db);
    ASSERT_EQ(rows.size(), 1u);
    // Seeing local-2 shows that the surviving row is the second record, not the first one listed
    // again.
    EXPECT_EQ(rows[0].supersededSessionId, "local-2");
}

// Recorded last inside the adoption: the adoption's failure takes the record with it.
TEST(SessionAdoptionsDao, RecordJoinsTheCallersTransaction) {
    TempDatabase db(appSchemaHooks());
    // The exception has to leave transaction() as well as undo the write, so the caller learns
    // that the adoption failed.
    EXPECT_THROW(db.transaction([](Db& c) {
        sessionAdoptionsDao.record(c, "cloud-1", kAdoptionNow, "dev-1", "local-1");
        throw std::runtime_error("adoption failed");
    }),
                 std::runtime_error);
    EXPECT_TRUE(unresolved(db).empty());
}

}  // namespace
}  // namespace kelmor::db
