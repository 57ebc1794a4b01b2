/*
 * Queues three print jobs in a temporary database and checks that they are listed in the order
 * they were added and then removed one row at a time, by job id or by row id. The steps share one
 * database, so what a removal should leave depends on the removals before it.
 */
#include "local_db/src/dao/kitchen_print_jobs_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

// Rows of (job id, order id) in the order listAll gives them.
std::vector<std::string> printJobRowsText(TempDatabase& db) {
    std::vector<std::string> out;
    for (const KitchenPrintJobRow& row :
         db.run([](Db& c) { return KitchenPrintJobsDao{}.listAll(c); }))
        out.push_back(row.jobId + "/" + row.orderId);
    return out;
}

TEST(KitchenPrintJobsDao, ListsInQueueOrderAndRemovesOneRowPerFinishedJob) {
    TempDatabase db(appSchemaHooks());
    const KitchenPrintJobsDao dao;
    const std::int64_t firstRow = db.run([&](Db& c) {
        const std::int64_t id = dao.add(c, {.jobId = "j2", .orderId = "o1", .job = "{}"});
        dao.add(c, {.jobId = "j1", .orderId = "o1", .orderNumber = "7", .job = "{}"});
        // The same id again (a sender that repeats ids): each finish takes one row.
        dao.add(c, {.jobId = "j2", .orderId = "o2", .job = "{}", .queuedAtMicros = 5});
        return id;
    });
    EXPECT_EQ(printJobRowsText(db), (std::vector<std::string>{"j2/o1", "j1/o1", "j2/o2"}));

    struct Step {
        const char* jobId;
        bool removed;
        std::vector<std::string> left;
    };
    // A job id may stand in several rows and the earliest goes first: the first j2 takes j2/o1,
    // the second j2/o2, and the third finds nothing and gives false.
    for (const Step& step :
         {Step{"j2", true, {"j1/o1", "j2/o2"}}, Step{"unknown", false, {"j1/o1", "j2/o2"}},
          Step{"j2", true, {"j1/o1"}}, Step{"j2", false, {"j1/o1"}}}) {
        SCOPED_TRACE(step.jobId);
        EXPECT_EQ(db.run([&](Db& c) { return dao.removeJob(c, step.jobId); }), step.removed);
        EXPECT_EQ(printJobRowsText(db), step.left);
    }
    EXPECT_FALSE(db.run([&](Db& c) { return dao.removeRow(c, firstRow); }));
    // The adds follow one another in an empty table, so the row after firstRow is j1/o1, the last
    // one left.
    EXPECT_TRUE(db.run([&](Db& c) { return dao.removeRow(c, firstRow + 1); }));
    EXPECT_TRUE(printJobRowsText(db).empty());
}

}  // namespace
}  // namespace kelmor::db
