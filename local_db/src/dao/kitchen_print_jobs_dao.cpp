/*
 * Queues kitchen tickets as rows that stay until they are removed, either by job id or by row id.
 */
#include "local_db/src/dao/kitchen_print_jobs_dao.h"

#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

std::int64_t KitchenPrintJobsDao::add(Db& db, const NewKitchenPrintJob& job) const {
    return KitchenPrintJobsTable::insert(db, KitchenPrintJobsCompanion::insert({
                                                 .jobId = job.jobId,
                                                 .orderId = job.orderId,
                                                 .orderNumber = job.orderNumber,
                                                 .job = job.job,
                                                 .queuedAtMicros = job.queuedAtMicros,
                                             }));
}

std::vector<KitchenPrintJobRow> KitchenPrintJobsDao::listAll(Db& db) const {
    // The row id stands for the queueing order here; queuedAtMicros plays no part in the sorting.
    return KitchenPrintJobsTable::select(db, "ORDER BY id ASC");
}

bool KitchenPrintJobsDao::removeJob(Db& db, std::string_view jobId) const {
    // The subquery narrows the delete to one row: if rows 4 and 9 share a job id, the first call
    // removes 4, the second 9, and a third returns false.
    return db.execute("DELETE FROM kitchen_print_jobs WHERE id = (SELECT id FROM "
                      "kitchen_print_jobs WHERE job_id = ?1 ORDER BY id ASC LIMIT 1)",
                      jobId) > 0;
}

bool KitchenPrintJobsDao::removeRow(Db& db, std::int64_t id) const {
    return db.execute("DELETE FROM kitchen_print_jobs WHERE id = ?1", id) > 0;
}

}  // namespace kelmor::db
