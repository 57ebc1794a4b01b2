// The kitchen tickets kept in the database from the fire that made them until their printer's
// final result, so that a ticket still queued when the program was killed is printed after the
// restart. The fire writes each ticket's row in its own transaction (rowOf); the print service
// forgets a ticket once it finished and takes back the rows left over at start.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/dao/kitchen_print_jobs_dao.h"
#include "printing/src/model/print_job.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

class StoredKitchenTickets {
public:
    struct Ticket {
        PrintJob job;
        DateTime queuedAt;  // when it was first queued
        std::optional<std::string> orderNumber;
    };

    explicit StoredKitchenTickets(std::shared_ptr<db::AppDatabase> database);

    // The row of a ticket queued at `queuedAt` for an order.
    static db::NewKitchenPrintJob rowOf(const PrintJob& job, const std::string& orderId,
                                        const std::optional<std::string>& orderNumber,
                                        const DateTime& queuedAt);

    // Deletes the stored row of the job, if there is one. Runs by itself: a failure is logged
    // (the ticket is then offered again at the next start), never thrown.
    void forget(std::string jobId) const;
    // Every stored ticket, oldest first. A row whose job does not read is logged and deleted:
    // it can never be printed, and must not stop the others.
    QCoro::Task<std::vector<Ticket>> load() const;

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
