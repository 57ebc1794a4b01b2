// Named loggers and the process's root log stream. Every record goes to the sinks that
// subscribed to the root stream (console, in-memory buffer, hourly files); records below
// the root level (INFO) are dropped before they reach any sink.
#pragma once

#include "core/utils/date_time.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

enum class LogLevel : int { Fine = 500, Info = 800, Warning = 900, Severe = 1000 };
const char* logLevelName(LogLevel level);

struct LogRecord {
    DateTime time;  // local time, taken when the record was made
    LogLevel level = LogLevel::Info;
    std::string logger;
    std::string message;
    std::optional<std::string> error;
    std::optional<std::string> stackTrace;
};

// "[" ISO-8601 local time "] " level " " logger ": " message, then optional
// "\n    ERROR: …" and "\n    STACK: …" lines; no final line feed.
std::string formatLogRecord(const LogRecord& record);

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    void log(LogLevel level, std::string message, std::optional<std::string> error = std::nullopt,
             std::optional<std::string> stackTrace = std::nullopt) const;
    void fine(std::string message) const { log(LogLevel::Fine, std::move(message)); }
    void info(std::string message) const { log(LogLevel::Info, std::move(message)); }
    void warning(std::string message, std::optional<std::string> error = std::nullopt) const {
        log(LogLevel::Warning, std::move(message), std::move(error));
    }
    void severe(std::string message, std::optional<std::string> error = std::nullopt,
                std::optional<std::string> stackTrace = std::nullopt) const {
        log(LogLevel::Severe, std::move(message), std::move(error), std::move(stackTrace));
    }

private:
    std::string name_;
};

// The root stream. Sinks are called on the event-loop thread, one record at a time, in the
// order the records were made; a record made on another thread is handed to the loop first.
namespace logging {
using SinkId = std::uint64_t;
using Sink = std::function<void(const LogRecord&)>;

SinkId subscribe(Sink sink);
void unsubscribe(SinkId id);

LogLevel rootLevel();
void setRootLevel(LogLevel level);

// Writes every record to stderr in the record format. Called once at start-up.
void installConsoleSink();

// Delivers a record to the sinks (after the level check). Used by Logger::log.
void publish(LogRecord record);
}  // namespace logging

}  // namespace kelmor
