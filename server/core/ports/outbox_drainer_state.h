// What the cloud outbox drainer reports after each tick, as the faces read it: the counts of
// that tick, the outbox's totals after it, when it ended and its last error. The value a default
// constructs, every count 0 and no last tick, stands for a drainer that has not ticked (yet).
#pragma once

#include "core/utils/date_time.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

struct OutboxDrainerState {
    std::int64_t pushed = 0;   // delivered and deleted
    std::int64_t dropped = 0;  // deleted after a conflict the delta pull repairs
    std::int64_t failed = 0;   // failures recorded for a later retry
    std::int64_t deadLettered = 0;
    std::int64_t skipped = 0;              // put off because of their parent
    std::int64_t pending = 0;              // live entries after the tick
    std::int64_t deadLetterCount = 0;      // dead-lettered entries after the tick
    std::int64_t deletedOnCloud = 0;       // delivered, but the cloud had deleted the record
    std::int64_t statusConflicts = 0;      // the cloud's order of status changes hides a higher one
    std::int64_t resolved = 0;             // conflicts and closes removed without a retry
    std::int64_t unreachableDeferred = 0;  // put off because the cloud did not answer
    std::optional<DateTime> lastTickAt;
    std::optional<std::string> lastError;

    bool operator==(const OutboxDrainerState&) const = default;
};

}  // namespace kelmor
