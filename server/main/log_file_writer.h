// Appends every log record of the process to plain-text files, one file per local hour in one
// folder per local day (<folder>/2024-03-03/09.txt), so the branch's history can be read later.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/logger.h"

#include <QCoroTask>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelmor {

class LogLineThread;

class LogFileWriter {
public:
    explicit LogFileWriter(std::string folder);
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    const std::string& folder() const { return folder_; }

    // Subscribes to the root log stream; a second call while subscribed does nothing. The
    // stream's records are written by a thread of the writer's own, in their order; a SEVERE one
    // is in the file before the code that logged it goes on.
    void start();
    bool isStarted() const { return subscription_.has_value(); }
    // Returns once every record of the stream logged before the call is in the file.
    void flush();
    // Unsubscribes, writes what is still to be written and closes the open file. The writer can
    // be started again.
    void dispose();

    // Writes the record at once, after the stream's records logged before it.
    void writeRecord(const LogRecord& record);
    static std::string format(const LogRecord& record) { return formatLogRecord(record); }
    // <folder>/YYYY-MM-DD/HH.txt for the time's own fields (local time for a local time).
    std::string fileFor(const DateTime& time) const;

    // Appends the text and a line feed to the file of that time. Never throws: on any failure
    // the text is dropped, the file is closed and the next call starts afresh.
    void writeLine(const std::string& text, const DateTime& time) noexcept;

private:
    // As writeLine; `flush` false leaves the line in the stream's buffer for flushFile().
    void appendLine(const std::string& text, const DateTime& time, bool flush) noexcept;
    // Hands what the open file buffered to the system; never throws.
    void flushFile() noexcept;
    void closeQuietly() noexcept;

    std::string folder_;
    std::optional<logging::SinkId> subscription_;
    std::unique_ptr<LogLineThread> lines_;  // while started
    std::mutex fileMutex_;  // the file's state, written from the loop or the line thread
    std::FILE* file_ = nullptr;
    std::string openPath_;
    std::optional<std::int64_t> lastCheckMicros_;
};

// Opens the folder or file in the desktop's file browser (xdg-open on Linux, open on macOS),
// with the path as the opener's one argument, and waits until the opener has ended. Its exit
// status is ignored; a failure to start it at all is thrown as std::runtime_error.
QCoro::Task<void> openInFileExplorer(std::string path);

}  // namespace kelmor
