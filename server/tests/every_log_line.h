// Every log record of every logger, FINE included, in its written form, while the capture
// lives: for tests that prove a secret never reaches a log line.
#pragma once

#include "core/utils/logger.h"
#include "tests/support/event_loop.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelmor::test {

class EveryLogLine {
public:
    EveryLogLine() : level_(logging::rootLevel()) {
        logging::setRootLevel(LogLevel::Fine);
        sink_ = logging::subscribe(
            [this](const LogRecord& r) { lines_.push_back(formatLogRecord(r)); });
    }
    ~EveryLogLine() {
        logging::unsubscribe(sink_);
        logging::setRootLevel(level_);
    }
    EveryLogLine(const EveryLogLine&) = delete;
    EveryLogLine& operator=(const EveryLogLine&) = delete;

    // The lines so far; records made on other threads reach the sinks through the loop.
    const std::vector<std::string>& lines() {
        spinFor(20);
        return lines_;
    }
    // The lines that hold the text.
    std::vector<std::string> linesWith(std::string_view text) {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    LogLevel level_;
    logging::SinkId sink_ = 0;
    std::vector<std::string> lines_;
};

}  // namespace kelmor::test
