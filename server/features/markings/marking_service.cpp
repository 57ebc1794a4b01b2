/*
 * Reads and writes marking codes through MarkingsDao, with each write in a transaction of its own.
 */
#include "server/features/markings/marking_service.h"

#include "local_db/src/database/app_database.h"

#include <utility>

namespace kelmor {

MarkingService::MarkingService(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

// An unknown code gives an empty result, not an error.
QCoro::Task<std::optional<db::MarkingRow>> MarkingService::find(std::string code) {
    auto find = [code](db::Db& c) { return db::MarkingsDao{}.findByCode(c, code); };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<void> MarkingService::report(std::vector<MarkingEntry> entries) {
    auto store = [entries = std::move(entries)](db::Db& c) {
        const db::MarkingsDao markings;
        // Entries are stored in the order reported, one upsert each. An empty report writes
        // nothing.
        for (const MarkingEntry& e : entries)
            markings.upsert(c, e.code, e.status, e.details);
    };
    auto storing = database_->transaction(std::move(store));
    co_await std::move(storing);
}

QCoro::Task<void> MarkingService::setStatus(std::string code, std::string status) {
    auto write = [code, status](db::Db& c) {
        const db::MarkingsDao markings;
        // The lookup and the write share one transaction, so the choice between the two branches
        // still holds when the write runs. A known code takes the narrower call, which passes no
        // details.
        if (markings.findByCode(c, code)) {
            markings.setStatus(c, code, status);
        } else {
            markings.upsert(c, code, status);
        }
    };
    auto writing = database_->transaction(std::move(write));
    co_await std::move(writing);
}

}  // namespace kelmor
