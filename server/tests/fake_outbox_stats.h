// Outbox counts for health and metrics tests: fixed numbers, or the failure of a closed
// database.
#pragma once

#include "server/core/ports/outbox_stats_source.h"

#include <stdexcept>

namespace kelmor::test {

class FakeOutboxStats : public OutboxStatsSource {
public:
    std::int64_t pending = 0;
    std::int64_t escalated = 0;
    bool closed = false;

    QCoro::Task<std::int64_t> outboxPending() override {
        if (closed) throw std::runtime_error("database is closed");
        co_return pending;
    }
    QCoro::Task<std::int64_t> escalatedNeverDropCount() override {
        if (closed) throw std::runtime_error("database is closed");
        co_return escalated;
    }
};

}  // namespace kelmor::test
