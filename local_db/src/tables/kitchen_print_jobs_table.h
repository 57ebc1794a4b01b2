// Kitchen tickets handed to the printers and not finished yet: each row is written in the
// transaction that fired (or cancelled) what the ticket tells the kitchen, and deleted once its
// printer reported the final result, so a ticket still queued when the program died is sent
// again at the next start.
#pragma once

#include "local_db/src/tables/table.h"

namespace kelmor::db {

// id is SQLite's row id (the order the tickets were queued in); job is the print job's JSON as
// it was published; queued_at_micros the instant it was queued, in microseconds since the
// epoch, so the waiting limit counts from then across a restart.
#define KELMOR_KITCHEN_PRINT_JOBS_COLUMNS(COL)                                                     \
    COL(id, Integer, AutoKey)                                                                      \
    COL(jobId, Text, Required)                                                                     \
    COL(orderId, Text, Required)                                                                   \
    COL(orderNumber, Text, Nullable)                                                               \
    COL(job, Text, Required)                                                                       \
    COL(queuedAtMicros, Integer, Required)

KELMOR_TABLE(KitchenPrintJobsTable, "kitchen_print_jobs", KitchenPrintJobRow,
             KitchenPrintJobsCompanion, KELMOR_KITCHEN_PRINT_JOBS_COLUMNS)

}  // namespace kelmor::db
