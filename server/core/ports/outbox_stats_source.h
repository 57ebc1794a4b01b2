// What the health and metrics routes read of the database. The database's outbox DAO plugs in
// here; each call is one hop to the database worker and throws when the database or the outbox
// table cannot be reached.
#pragma once

#include <QCoroTask>

#include <cstdint>

namespace kelmor {

class OutboxStatsSource {
public:
    virtual ~OutboxStatsSource() = default;
    // Live cloud outbox entries that are not dead-lettered.
    virtual QCoro::Task<std::int64_t> outboxPending() = 0;
    // Live money entries stuck past the escalation threshold; they never dead-letter.
    virtual QCoro::Task<std::int64_t> escalatedNeverDropCount() = 0;
};

}  // namespace kelmor
