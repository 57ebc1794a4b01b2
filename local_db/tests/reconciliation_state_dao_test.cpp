/*
 * Stores and reads reconciliation watermarks in one temporary database, under a branch key and
 * under the key inboundCursorKey derives from the same branch.
 */
#include "local_db/src/dao/reconciliation_state_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelmor::db {
namespace {

using test::TempDatabase;

const DateTime kReconciledNow = DateTime::fromEpochSeconds(1'714'564'800);

const ReconciliationStateDao reconciliationStateDao;

TEST(ReconciliationStateDao, Watermarks) {
    TempDatabase db(appSchemaHooks());
    const std::string branch = "branch-1";
    const std::string inbound = inboundCursorKey(branch);
    db.run([&](Db& c) {
        EXPECT_EQ(reconciliationStateDao.watermark(c, branch), std::nullopt);
        // Zero is a real watermark: after this store the read gives 0, while a key without a row
        // gives nullopt.
        reconciliationStateDao.setWatermark(c, branch, 0, kReconciledNow);
        EXPECT_EQ(reconciliationStateDao.watermark(c, branch), 0);
        EXPECT_EQ(reconciliationStateDao.watermark(c, inbound), std::nullopt);

        // The two keys of a branch change independently; a store replaces the row.
        reconciliationStateDao.setWatermark(c, inbound, 77, kReconciledNow.addSeconds(5));
        reconciliationStateDao.setWatermark(c, branch, 120, kReconciledNow.addSeconds(10));
        EXPECT_EQ(reconciliationStateDao.watermark(c, branch), 120);
        EXPECT_EQ(reconciliationStateDao.watermark(c, inbound), 77);
        // The row also keeps the time passed with the latest store, so the +10 s of the second
        // branch write has replaced the time of the first.
        EXPECT_EQ(ReconciliationStateTable::findByKey(c, branch)->lastRunAt,
                  kReconciledNow.addSeconds(10));
        // Three stores over two keys leave two rows.
        EXPECT_EQ(ReconciliationStateTable::select(c).size(), 2u);
    });
}

}  // namespace
}  // namespace kelmor::db
