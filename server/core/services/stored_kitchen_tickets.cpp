/*
 * Turns print jobs into rows of JSON text and back again. rowOf only builds a row and leaves the
 * insert to its caller; load parses the rows and deletes the unreadable ones in a single
 * transaction; forget starts a delete that nobody awaits. The last two share the one AppDatabase
 * given at construction.
 */
#include "server/core/services/stored_kitchen_tickets.h"

#include "core/utils/guarded_call.h"
#include "core/utils/json_parse.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "local_db/src/database/app_database.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

const Logger kStoredTicketsLog{"kitchen_tickets"};

QCoro::Task<void> forgetStoredTicket(std::shared_ptr<db::AppDatabase> database, std::string jobId) {
    try {
        // jobId is copied into the lambda, not moved, because the handler below still needs it for
        // the log line.
        auto remove = [jobId](db::Db& c) { return db::KitchenPrintJobsDao{}.removeJob(c, jobId); };
        auto removing = database->run(std::move(remove));
        co_await std::move(removing);
    } catch (...) {
        kStoredTicketsLog.warning(
            "stored kitchen ticket " + escapeForLog(jobId) +
                " could not be removed; it is offered again at the next start",
            currentExceptionText());
    }
}

// Number "12" with order id "a1" gives "#12 (a1)"; without a number it is just "a1".
std::string orderLabel(const db::KitchenPrintJobRow& row) {
    return row.orderNumber ? "#" + *row.orderNumber + " (" + row.orderId + ")" : row.orderId;
}

}  // namespace

StoredKitchenTickets::StoredKitchenTickets(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

db::NewKitchenPrintJob StoredKitchenTickets::rowOf(const PrintJob& job, const std::string& orderId,
                                                   const std::optional<std::string>& orderNumber,
                                                   const DateTime& queuedAt) {
    return {.jobId = job.id,
            .orderId = orderId,
            .orderNumber = orderNumber,
            .job = job.toJson().dump(),
            .queuedAtMicros = queuedAt.micros};
}

void StoredKitchenTickets::forget(std::string jobId) const {
    // The task is dropped unawaited: a QCoro task starts at once and its frame outlives the
    // handle. It holds its own database pointer and id, so this object may be destroyed meanwhile.
    auto forgetting = forgetStoredTicket(database_, std::move(jobId));
}

QCoro::Task<std::vector<StoredKitchenTickets::Ticket>> StoredKitchenTickets::load() const {
    struct Loaded {
        std::vector<Ticket> tickets;
        std::vector<std::pair<std::string, std::string>> dropped;  // what, why
    };
    auto read = [](db::Db& c) {
        Loaded loaded;
        const db::KitchenPrintJobsDao dao;
        for (const db::KitchenPrintJobRow& row : dao.listAll(c)) {
            try {
                const OrderedJson json = parseJson(row.job);
                loaded.tickets.push_back(
                    Ticket{.job = PrintJob::fromJson(json),
                           .queuedAt = DateTime::fromMicros(row.queuedAtMicros),
                           .orderNumber = row.orderNumber});
            } catch (const std::exception& e) {
                // Runs inside the handler, so an exception from this delete is not caught here: it
                // leaves the lambda and load fails as a whole.
                dao.removeRow(c, row.id);
                loaded.dropped.emplace_back("stored kitchen ticket " + escapeForLog(row.jobId) +
                                                " of order " + escapeForLog(orderLabel(row)),
                                            e.what());
            }
        }
        return loaded;
    };
    auto reading = database_->transaction(std::move(read));
    Loaded loaded = co_await std::move(reading);
    // Logged only once the transaction has succeeded, so no warning claims a removal that did not
    // take place.
    for (const auto& [what, why] : loaded.dropped)
        kStoredTicketsLog.warning(what + " does not read and was removed unprinted", why);
    co_return std::move(loaded.tickets);
}

}  // namespace kelmor
