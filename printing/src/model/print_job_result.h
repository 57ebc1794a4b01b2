// The outcome of one print job, published as the payload of "print.status".
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "printing/src/model/print_job.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmor {

// completed: the bytes were delivered to the printer or to the system print queue (a TCP
// printer took them and the connection closed; `lp` accepted them); it does not say that paper
// came out. stale: dropped unprinted after waiting too long in its queue.
KELMOR_ENUM(PrintJobOutcome, completed, failed, stale);

struct PrintJobResult {
    PrintJob job;                          // as queued, with the payload additions made before
    std::optional<std::string> printerId;  // absent when no printer matched
    PrintJobOutcome status = PrintJobOutcome::failed;
    std::optional<std::string> error;
    std::int64_t attempts = 0;  // renders and sends made; 0 when none was
    DateTime finishedAt;        // local time at which the outcome was decided

    bool operator==(const PrintJobResult&) const = default;

    // "jobId", "printerId" (null when absent), "status", "error" (only when there is one),
    // "attempts", "finishedAt" as local time without a zone.
    OrderedJson toJson() const;
};

}  // namespace kelmor
