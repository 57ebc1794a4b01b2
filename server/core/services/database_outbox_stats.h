// The outbox figures of the health and metrics routes, read from the database's outbox.
#pragma once

#include "server/core/ports/outbox_stats_source.h"

#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

class DatabaseOutboxStats : public OutboxStatsSource {
public:
    explicit DatabaseOutboxStats(std::shared_ptr<db::AppDatabase> database);

    QCoro::Task<std::int64_t> outboxPending() override;
    QCoro::Task<std::int64_t> escalatedNeverDropCount() override;

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
