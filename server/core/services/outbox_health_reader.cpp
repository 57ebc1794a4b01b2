#include "server/core/services/outbox_health_reader.h"

#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/session_adoptions_dao.h"
#include "local_db/src/database/app_database.h"

#include <utility>

namespace kelmor {

QCoro::Task<OutboxHealth> readOutboxHealth(std::shared_ptr<db::AppDatabase> database,
                                           int deadLetterLimit, const Clock& clock) {
    auto read = [deadLetterLimit, agingClock = &clock](db::Db& c) {
        const db::OutboxDao outbox(*agingClock);
        OutboxHealth health;
        health.pending = outbox.count(c);
        health.deadLetter = outbox.deadLetterCount(c);
        for (const db::OutboxEntryRow& row : outbox.deadLettered(c, deadLetterLimit))
            health.deadLetters.push_back({row.entityType, row.entityId, row.deadLetterReason});
        for (const db::OutboxEntryRow& row : outbox.escalatedNeverDrop(c)) {
            health.escalated.push_back({row.entityType, row.entityId, row.attempts, row.createdAt,
                                        row.lastError,
                                        row.entityType == db::outbox::kSessionClose});
        }
        for (const db::SessionAdoptionRow& row : db::SessionAdoptionsDao().unresolved(c)) {
            health.adoptions.push_back(
                {row.deviceId, row.adoptedSessionId, row.supersededSessionId, row.adoptedAt});
        }
        return health;
    };
    auto reading = database->run(std::move(read));
    co_return co_await std::move(reading);
}

}  // namespace kelmor
