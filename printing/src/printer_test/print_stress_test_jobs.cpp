/*
 * Builds the numbered report tickets of a stress run. buildAll spaces the planned times evenly and
 * hands each to build, which tidies the text and appends the footer with the stamp from
 * formatStamp. Nothing is sent or delayed here: the planned time is only text on the ticket, so
 * keeping the pace is up to the caller.
 */
#include "printing/src/printer_test/print_stress_test_jobs.h"

#include "core/utils/text.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace kelmor {

std::vector<PrintJob> PrintStressTestJobs::buildAll(
    int count, int intervalMs, const std::function<std::string(int)>& idOf, const DateTime& start,
    const std::optional<std::string>& targetPrinterId, const std::string& text) {
    std::vector<PrintJob> jobs;
    // A count of zero or less gives an empty list; cast directly, a negative one would ask for an
    // enormous reserve and throw.
    jobs.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (int i = 1; i <= count; ++i) {
        // Widened before multiplying because microseconds soon outgrow 32 bits: at 500 ms, ticket
        // 5001 is 2,500,000,000 µs after the start.
        const DateTime planned =
            start.addMicros(static_cast<std::int64_t>(intervalMs) * (i - 1) * 1000);
        jobs.push_back(build(planned, idOf(i), i, targetPrinterId, text, count));
    }
    return jobs;
}

PrintJob PrintStressTestJobs::build(const DateTime& planned, const std::string& id, int sequence,
                                    const std::optional<std::string>& targetPrinterId,
                                    const std::string& text, int count) {
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a "\r" directly before "\n" is dropped; one standing alone stays in its line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        unified += text[i];
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = unified.find('\n', start);
        lines.push_back(
            unified.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A text that is blank throughout loses all its lines, and the ticket then begins with the
    // empty line above the dashes.
    while (!lines.empty() && trimWhitespace(lines.back()).empty())
        lines.pop_back();
    lines.emplace_back();
    lines.emplace_back(32, '-');
    lines.push_back("#" + std::to_string(sequence) + " / " + std::to_string(count));
    lines.push_back(formatStamp(planned));

    OrderedJson payload = {{"title", "STRESS TEST"}, {"lines", lines}};
    PrintJob job;
    job.id = id;
    job.type = PrintJobType::report;
    job.payload = PrintPayload(std::move(payload));
    job.targetPrinterId = targetPrinterId;
    job.requestedBy = kRequestedBy;
    job.openCashDrawer = false;
    return job;
}

std::string PrintStressTestJobs::formatStamp(const DateTime& time) {
    const DateTimeFields f = fieldsOf(time);
    char buffer[64];
    // The division cuts off and does not round: 20,999 µs prints as 020.
    std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d %02d:%02d:%02d.%03d", f.day, f.month,
                  f.year, f.hour, f.minute, f.second, f.microsecond / 1000);
    return buffer;
}

}  // namespace kelmor
