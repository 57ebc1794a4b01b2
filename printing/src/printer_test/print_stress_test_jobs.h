// The tickets of the printer stress test: each carries its sequence number and its planned time
// to the millisecond at its foot, so the paper shows which ticket went missing.
#pragma once

#include "core/utils/date_time.h"
#include "printing/src/model/print_job.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class PrintStressTestJobs {
public:
    PrintStressTestJobs() = delete;

    // The "requestedBy" of every stress ticket.
    static constexpr const char* kRequestedBy = "stress-test";

    // Tickets 1..count, ticket i with id idOf(i) and planned for start + interval × (i − 1).
    static std::vector<PrintJob> buildAll(int count, int intervalMs,
                                          const std::function<std::string(int)>& idOf,
                                          const DateTime& start,
                                          const std::optional<std::string>& targetPrinterId,
                                          const std::string& text);

    // A report titled "STRESS TEST": the text's lines (Windows line ends read as "\n", trailing
    // blank lines dropped), an empty line, 32 "-", "#<sequence> / <count>" and the stamp.
    static PrintJob build(const DateTime& planned, const std::string& id, int sequence,
                          const std::optional<std::string>& targetPrinterId,
                          const std::string& text, int count);

    // "05.03.2026 09:07:04.020", in the time's own zone kind.
    static std::string formatStamp(const DateTime& time);
};

}  // namespace kelmor
