// The kitchen tickets that wait for their printer's final result (kitchen_print_jobs).
#pragma once

#include "local_db/src/tables/kitchen_print_jobs_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

struct NewKitchenPrintJob {
    std::string jobId;
    std::string orderId;
    std::optional<std::string> orderNumber;
    std::string job;  // the job's JSON text
    std::int64_t queuedAtMicros = 0;
};

class KitchenPrintJobsDao {
public:
    // Returns the row's id.
    std::int64_t add(Db& db, const NewKitchenPrintJob& job) const;
    // Every stored ticket, in the order they were queued.
    std::vector<KitchenPrintJobRow> listAll(Db& db) const;
    // Deletes the oldest row of that job id (ids are unique in practice; a repeated one must
    // not take a second ticket with it); returns whether there was one.
    bool removeJob(Db& db, std::string_view jobId) const;
    // Deletes the row with that id; returns whether there was one.
    bool removeRow(Db& db, std::int64_t id) const;
};

}  // namespace kelmor::db
