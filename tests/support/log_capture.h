// The records one logger writes while a capture lives, for tests that check log lines.
#pragma once

#include "core/utils/logger.h"
#include "tests/support/event_loop.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelmor::test {

// The records one logger wrote while the capture lived (INFO and above reach sinks).
class LogCapture {
public:
    explicit LogCapture(std::string logger) : logger_(std::move(logger)) {
        sink_ = logging::subscribe([this](const LogRecord& r) {
            if (r.logger == logger_) records_.push_back(r);
        });
    }
    ~LogCapture() { logging::unsubscribe(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages of that level beginning with the prefix; spins the loop briefly first, since
    // records made on the database worker reach the sinks through the event loop.
    std::vector<std::string> messages(LogLevel level, std::string_view prefix = {}) {
        spinFor(20);
        std::vector<std::string> out;
        for (const LogRecord& r : records_) {
            if (r.level == level && r.message.starts_with(prefix)) out.push_back(r.message);
        }
        return out;
    }

private:
    std::string logger_;
    logging::SinkId sink_ = 0;
    std::vector<LogRecord> records_;
};

}  // namespace kelmor::test
