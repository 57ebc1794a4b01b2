/*
 * Checks how queue entries and their acknowledgements meet in one stored row. Work runs inside
 * db.run on a temporary database built with the app's schema hooks. The upsert and acknowledgement
 * tests read the result back through the table class, while the last test covers the DAO's own
 * lookup by ids. Times are offsets from one fixed instant, which makes the expected values exact.
 */
#include "local_db/src/dao/aggregator_orders_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/step_counter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

const DateTime kNow = DateTime::fromEpochSeconds(1'714'564'800);

const AggregatorOrdersDao aggregatorOrdersDao;

// Two entries for one order differ by revision alone unless the test changes more.
AggregatorQueueEntry entry(const std::string& orderId, std::int64_t revision) {
    return {.orderId = orderId,
            .source = "UZUM_TEZKOR",
            .externalId = "ext-" + orderId,
            .courierPhone = "+998901112233",
            .courierArrivalAt = kNow.addSeconds(900),
            .queuedAt = kNow.addSeconds(-60),
            .receivedAt = kNow,
            .revision = revision};
}

AggregatorOrderRow row(TempDatabase& db, const std::string& orderId) {
    // The result is dereferenced at once, so the order must already be stored.
    return db.run([&](Db& c) { return *AggregatorOrdersTable::findByKey(c, orderId); });
}

TEST(AggregatorOrdersDao, NewOrderIsNotAcknowledged) {
    TempDatabase db(appSchemaHooks());
    db.run([](Db& c) { aggregatorOrdersDao.upsert(c, entry("o1", 1)); });
    const AggregatorOrderRow r = row(db, "o1");
    EXPECT_EQ(r.source, "UZUM_TEZKOR");
    EXPECT_EQ(r.externalId, "ext-o1");
    EXPECT_EQ(r.courierPhone, "+998901112233");
    EXPECT_EQ(r.courierArrivalAt, kNow.addSeconds(900));
    EXPECT_EQ(r.queuedAt, kNow.addSeconds(-60));
    EXPECT_EQ(r.receivedAt, kNow);
    EXPECT_EQ(r.revision, 1);
    // The queue entry carries no acknowledgement, so both columns start out as null.
    EXPECT_EQ(r.ackedAt, std::nullopt);
    EXPECT_EQ(r.ackedRevision, std::nullopt);
}

// A later revision replaces what the queue says, courier details cleared included, and keeps
// the acknowledgement of the earlier one until it is acknowledged itself.
TEST(AggregatorOrdersDao, UpsertAfterAckKeepsTheAcknowledgement) {
    TempDatabase db(appSchemaHooks());
    db.run([](Db& c) {
        aggregatorOrdersDao.upsert(c, entry("o1", 3));
        aggregatorOrdersDao.markAcked(c, "o1", 3, kNow.addSeconds(5));
        // Source, courier fields and receipt time are all made to differ from revision 3, so an
        // old value left in one of them would show.
        AggregatorQueueEntry next = entry("o1", 4);
        next.source = "YANDEX_EATS";
        next.courierPhone = std::nullopt;
        next.courierArrivalAt = std::nullopt;
        next.receivedAt = kNow.addSeconds(30);
        aggregatorOrdersDao.upsert(c, next);
    });
    AggregatorOrderRow r = row(db, "o1");
    EXPECT_EQ(r.revision, 4);
    EXPECT_EQ(r.source, "YANDEX_EATS");
    EXPECT_EQ(r.courierPhone, std::nullopt);
    EXPECT_EQ(r.courierArrivalAt, std::nullopt);
    EXPECT_EQ(r.receivedAt, kNow.addSeconds(30));
    // Revision 4 is stored while 3 stays the acknowledged one; the difference is what marks the
    // newer revision as still open.
    EXPECT_EQ(r.ackedRevision, 3);
    EXPECT_EQ(r.ackedAt, kNow.addSeconds(5));

    db.run([](Db& c) { aggregatorOrdersDao.markAcked(c, "o1", 4, kNow.addSeconds(40)); });
    r = row(db, "o1");
    EXPECT_EQ(r.ackedRevision, 4);
    EXPECT_EQ(r.ackedAt, kNow.addSeconds(40));
}

TEST(AggregatorOrdersDao, MarkAckedOfAnUnknownOrderChangesNothing) {
    TempDatabase db(appSchemaHooks());
    db.run([](Db& c) {
        aggregatorOrdersDao.markAcked(c, "o9", 1, kNow);
        // An acknowledgement that inserted a row when none matched would show up here.
        EXPECT_TRUE(AggregatorOrdersTable::select(c).empty());
    });
}

TEST(AggregatorOrdersDao, ByOrderIds) {
    TempDatabase db(appSchemaHooks());
    db.run([](Db& c) {
        aggregatorOrdersDao.upsert(c, entry("o1", 1));
        aggregatorOrdersDao.upsert(c, entry("o2", 2));
        // The quote in this id would end an SQL literal early if ids were pasted into the query as
        // they are.
        aggregatorOrdersDao.upsert(c, entry("it's", 1));
    });
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"one without a row", {"o1", "o3"}, {"o1"}},
        {"all", {"o2", "o1", "it's"}, {"it's", "o1", "o2"}},
        {"duplicates", {"o2", "o2"}, {"o2"}},
        {"none stored", {"x"}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::map<std::string, AggregatorOrderRow> rows =
            db.run([&](Db& c) { return aggregatorOrdersDao.byOrderIds(c, k.ids); });
        std::vector<std::string> found;
        for (const auto& [id, r] : rows) {
            EXPECT_EQ(r.orderId, id);
            found.push_back(id);
        }
        // The map iterates in key order, so the expected ids are sorted: it's comes before o1 in
        // whatever order they were asked for.
        EXPECT_EQ(found, k.found);
    }
    // Counting starts after the lookups above, so zero means that the empty list was answered
    // without stepping a statement.
    test::StepCounter steps;
    EXPECT_TRUE(db.run([](Db& c) { return aggregatorOrdersDao.byOrderIds(c, {}); }).empty());
    EXPECT_EQ(steps.taken(), 0);
}

}  // namespace
}  // namespace kelmor::db
