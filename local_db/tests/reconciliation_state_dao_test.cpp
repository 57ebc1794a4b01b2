#include "local_db/src/dao/reconciliation_state_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelmor::db {
namespace {

using test::TempDatabase;

const DateTime kNow = DateTime::fromEpochSeconds(1'714'564'800);

const ReconciliationStateDao dao;

TEST(ReconciliationStateDao, Watermarks) {
    TempDatabase db(appSchemaHooks());
    const std::string branch = "branch-1";
    const std::string inbound = inboundCursorKey(branch);
    db.run([&](Db& c) {
        EXPECT_EQ(dao.watermark(c, branch), std::nullopt);
        dao.setWatermark(c, branch, 0, kNow);
        EXPECT_EQ(dao.watermark(c, branch), 0);
        EXPECT_EQ(dao.watermark(c, inbound), std::nullopt);

        // The two keys of a branch change independently; a store replaces the row.
        dao.setWatermark(c, inbound, 77, kNow.addSeconds(5));
        dao.setWatermark(c, branch, 120, kNow.addSeconds(10));
        EXPECT_EQ(dao.watermark(c, branch), 120);
        EXPECT_EQ(dao.watermark(c, inbound), 77);
        EXPECT_EQ(ReconciliationStateTable::findByKey(c, branch)->lastRunAt, kNow.addSeconds(10));
        EXPECT_EQ(ReconciliationStateTable::select(c).size(), 2u);
    });
}

}  // namespace
}  // namespace kelmor::db
