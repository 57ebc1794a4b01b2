/*
 * Each figure is computed by a lambda that the coroutine hands to the database and awaits, so
 * every call reads the outbox anew and nothing is kept between calls.
 */
#include "server/core/services/database_outbox_stats.h"

#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/database/app_database.h"

namespace kelmor {

DatabaseOutboxStats::DatabaseOutboxStats(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

QCoro::Task<std::int64_t> DatabaseOutboxStats::outboxPending() {
    auto count = [](db::Db& c) { return db::OutboxDao().count(c); };
    co_return co_await database_->run(count);
}

QCoro::Task<std::int64_t> DatabaseOutboxStats::escalatedNeverDropCount() {
    // Fetches the matching entries and counts them here, so the cost grows with their number.
    auto count = [](db::Db& c) {
        return static_cast<std::int64_t>(db::OutboxDao().escalatedNeverDrop(c).size());
    };
    co_return co_await database_->run(count);
}

}  // namespace kelmor
