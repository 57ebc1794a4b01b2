/*
 * Records which device acknowledged which order and checks that a device gets back only its own
 * acknowledgements. Writes and lookups go through the DAO, while rows() reads the table directly
 * to show how many rows the writes left. An order and a device together identify a row, so
 * acknowledging again moves the time instead of adding a row.
 */
#include "local_db/src/dao/kds_stop_acks_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/kds_stop_acks_table.h"
#include "tests/support/step_counter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::StepCounter;
using test::TempDatabase;

const DateTime kAckT0 = DateTime::fromEpochSeconds(1'714'557'600);

class StopAcksDatabase : public TempDatabase {
public:
    StopAcksDatabase() : TempDatabase(appSchemaHooks()) {}

    void ack(const std::string& orderId, const std::string& deviceId, const DateTime& at) {
        run([&](Db& c) { dao.ack(c, orderId, deviceId, at); });
    }
    std::set<std::string> acked(const std::string& deviceId,
                                const std::vector<std::string>& orderIds) {
        return run([&](Db& c) { return dao.ackedOrderIds(c, deviceId, orderIds); });
    }
    // Ordered by both parts of the identity, so the whole table can be compared with a fixed list.
    std::vector<KdsStopAckRow> rows() {
        return run(
            [](Db& c) { return KdsStopAcksTable::select(c, "ORDER BY order_id, device_id"); });
    }

    KdsStopAcksDao dao;
};

// Four acknowledgements leave three rows, because the second one for o1 on kds-a only moves its
// time to 30 s later.
TEST(KdsStopAcksDao, AcknowledgementsArePerDevice) {
    StopAcksDatabase db;
    db.ack("o1", "kds-a", kAckT0);
    db.ack("o1", "kds-a", kAckT0.addSeconds(30));
    db.ack("o2", "kds-a", kAckT0);
    db.ack("o3", "kds-b", kAckT0);

    EXPECT_EQ(db.rows(), (std::vector<KdsStopAckRow>{{"o1", "kds-a", kAckT0.addSeconds(30)},
                                                     {"o2", "kds-a", kAckT0},
                                                     {"o3", "kds-b", kAckT0}}));
    // o3 was acknowledged by the other device and o4 by none. o2 was acknowledged here but is not
    // asked for, so it stays out.
    EXPECT_EQ(db.acked("kds-a", {"o1", "o3", "o4"}), (std::set<std::string>{"o1"}));
    EXPECT_EQ(db.acked("kds-b", {"o1", "o2", "o3"}), (std::set<std::string>{"o3"}));
}

TEST(KdsStopAcksDao, EmptyOrderListRunsNoQuery) {
    StopAcksDatabase db;
    db.ack("o1", "kds-a", kAckT0);
    // Created after the setup write, so only the lookup can add steps.
    const StepCounter counter;
    EXPECT_TRUE(db.acked("kds-a", {}).empty());
    EXPECT_EQ(counter.taken(), 0);
}

}  // namespace
}  // namespace kelmor::db
