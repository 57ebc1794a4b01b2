// What the sync health answer reads of the database: the outbox backlog, what was given up and
// why, the money entries overdue, and the cashier sessions taken over from the cloud that are
// not resolved yet. One read on the database worker; nothing is written.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

struct OutboxHealth {
    struct DeadLetter {
        std::string entityType;
        std::string entityId;
        std::optional<std::string> reason;
    };
    struct Escalated {
        std::string entityType;
        std::string entityId;
        std::int64_t attempts = 0;
        DateTime since;
        std::optional<std::string> lastError;
        bool sessionClose = false;  // a cashier session's close
    };
    struct Adoption {
        std::string deviceId;
        std::string adoptedSessionId;
        std::string supersededSessionId;
        DateTime since;
    };
    std::int64_t pending = 0;
    std::int64_t deadLetter = 0;
    std::vector<DeadLetter> deadLetters;  // oldest given up first, at most the limit
    std::vector<Escalated> escalated;
    std::vector<Adoption> adoptions;
};

// Entries age on `clock`, which must outlive the read.
QCoro::Task<OutboxHealth> readOutboxHealth(std::shared_ptr<db::AppDatabase> database,
                                           int deadLetterLimit, const Clock& clock = systemClock());

}  // namespace kelmor
