/*
 * Checks the two partial writes to a queued order at table level: one carries the queue entry, the
 * other the acknowledgement pair, and neither may disturb the other's columns. The helper database
 * creates just this table and wraps both writes and the read-back, so a test only sets revisions,
 * times and changed fields.
 */
#include "local_db/src/tables/aggregator_orders_table.h"

#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmor::db {
namespace {

using test::TempDatabase;

// Acknowledging and reading are tied to the key o1, the id that entryAt gives, so a test works on
// a single row.
class AggregatorDatabase : public TempDatabase {
public:
    AggregatorDatabase() { createTables({&AggregatorOrdersTable::schema()}); }

    void write(const AggregatorQueueEntry& entry) {
        run([entry](Db& c) { AggregatorOrdersTable::upsert(c, aggregatorEntryWrite(entry)); });
    }
    void ack(const DateTime& at, std::int64_t revision) {
        run([at, revision](Db& c) {
            AggregatorOrdersTable::updateByKey(c, aggregatorAckWrite(at, revision),
                                               std::string("o1"));
        });
    }
    AggregatorOrderRow row() {
        return *run([](Db& c) { return AggregatorOrdersTable::findByKey(c, std::string("o1")); });
    }
};

// The revision also shapes externalId and receivedAt: 3 gives ext-3 and 1003 seconds, so the
// stored row tells which write it came from.
AggregatorQueueEntry entryAt(std::int64_t revision) {
    return {.orderId = "o1",
            .source = "uzumTezkor",
            .externalId = "ext-" + std::to_string(revision),
            .courierPhone = "+998901234567",
            .courierArrivalAt = DateTime::fromEpochSeconds(2000),
            .queuedAt = DateTime::fromEpochSeconds(1000),
            .receivedAt = DateTime::fromEpochSeconds(1000 + revision),
            .revision = revision};
}

TEST(AggregatorOrdersTable, LaterWriteReplacesTheEntryAndKeepsTheAcknowledgement) {
    AggregatorDatabase db;
    db.write(entryAt(3));
    // This has to come before the second write, or that write would have no acknowledgement to
    // keep.
    db.ack(DateTime::fromEpochSeconds(1500), 3);

    AggregatorQueueEntry later = entryAt(4);
    later.source = "yandexEats";
    later.courierPhone = std::nullopt;  // the queue no longer names a courier
    later.courierArrivalAt = std::nullopt;
    later.queuedAt = DateTime::fromEpochSeconds(1100);
    db.write(later);

    const AggregatorOrderRow row = db.row();
    EXPECT_EQ(row.source, "yandexEats");
    EXPECT_EQ(row.externalId, "ext-4");
    EXPECT_EQ(row.courierPhone, std::nullopt);
    EXPECT_EQ(row.courierArrivalAt, std::nullopt);
    EXPECT_EQ(row.queuedAt.epochSeconds(), 1100);
    EXPECT_EQ(row.receivedAt.epochSeconds(), 1004);
    EXPECT_EQ(row.revision, 4);
    EXPECT_EQ(row.ackedRevision, 3);
    ASSERT_TRUE(row.ackedAt);
    EXPECT_EQ(row.ackedAt->epochSeconds(), 1500);
}

TEST(AggregatorOrdersTable, AcknowledgementChangesOnlyThePair) {
    AggregatorDatabase db;
    db.write(entryAt(2));
    const AggregatorOrderRow before = db.row();
    EXPECT_EQ(before.ackedAt, std::nullopt);
    EXPECT_EQ(before.ackedRevision, std::nullopt);

    db.ack(DateTime::fromEpochSeconds(1600), 2);
    // Comparing with a copy of the earlier row, changed in two fields only, also catches a change
    // to a column not named here.
    AggregatorOrderRow expected = before;
    expected.ackedAt = DateTime::fromEpochSeconds(1600);
    expected.ackedRevision = 2;
    EXPECT_EQ(db.row(), expected);
}

}  // namespace
}  // namespace kelmor::db
