// What the cloud outbox drainer reports after each tick, as the faces read it. The value a
// default constructs, all counters 0 and no last tick, stands for a drainer that is not running
// (yet).
#pragma once

#include "core/utils/date_time.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct OutboxDrainerState {
    std::int64_t lastPushed = 0;
    std::int64_t lastFailed = 0;
    std::int64_t lastDropped = 0;         // refused by the cloud as conflicts
    std::int64_t lastDeletedOnCloud = 0;  // delivered, but the cloud had deleted the record
    std::int64_t lastStatusConflicts = 0;
    std::int64_t deadLetter = 0;
    std::int64_t unreachableDeferred = 0;  // put off because the cloud could not be reached
    std::optional<DateTime> lastTickAt;
    std::optional<std::string> lastError;
};

}  // namespace kelmor
