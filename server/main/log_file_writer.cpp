#include "server/main/log_file_writer.h"

#include "core/utils/process_state_wait.h"
#include "server/main/log_line_thread.h"

#include <QCoroProcess>
#include <QProcess>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelmor {

namespace {
// A deleted log file or day folder is noticed by testing for the file at most this often
// (in record time), so a busy server does not stat the disk for every line.
constexpr std::int64_t kExistenceCheckMicros = 10'000'000;

// The logs name devices, employees and orders. The data folder that holds them is its owner's
// alone, but a logs folder copied out of it for support keeps its own permissions: so it, its
// day folders and every file in them are the owner's alone as well. A missing folder on the way
// is made the same way; folders that exist above the logs folder are left as they are.
bool makeOwnerFolders(const std::filesystem::path& logs, const std::filesystem::path& day) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = day; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    ::chmod(logs.c_str(), 0700);
    ::chmod(day.c_str(), 0700);
    return true;
}

// Appends to the file, made readable by its owner only (an older file narrowed as well).
std::FILE* openOwnerFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    ::fchmod(fd, 0600);
    std::FILE* file = ::fdopen(fd, "ab");
    if (!file) ::close(fd);
    return file;
}
}  // namespace

LogFileWriter::LogFileWriter(std::string folder) : folder_(std::move(folder)) {}

LogFileWriter::~LogFileWriter() {
    dispose();
}

void LogFileWriter::start() {
    if (subscription_) return;
    // One flush per turn of the line thread: a busy server's lines reach the system in a
    // handful of writes, not one each, and still within milliseconds.
    lines_ = std::make_unique<LogLineThread>([this] { flushFile(); });
    subscription_ = logging::subscribe([this](const LogRecord& r) {
        lines_->post([this, text = format(r), time = r.time] { appendLine(text, time, false); });
        // What led to a failure must be on the disk before the failure can take the process.
        if (r.level == LogLevel::Severe) lines_->drain();
    });
}

void LogFileWriter::flush() {
    if (lines_) lines_->drain();
}

void LogFileWriter::dispose() {
    if (subscription_) {
        logging::unsubscribe(*subscription_);
        subscription_.reset();
    }
    lines_.reset();  // writes what was handed over first
    std::lock_guard lock(fileMutex_);
    closeQuietly();
}

void LogFileWriter::writeRecord(const LogRecord& record) {
    flush();
    writeLine(format(record), record.time);
}

std::string LogFileWriter::fileFor(const DateTime& time) const {
    const DateTimeFields f = fieldsOf(time);
    char day[32];
    char hour[16];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", f.year, f.month, f.day);
    std::snprintf(hour, sizeof hour, "%02d.txt", f.hour);
    return folder_ + "/" + day + "/" + hour;
}

void LogFileWriter::writeLine(const std::string& text, const DateTime& time) noexcept {
    appendLine(text, time, true);
}

void LogFileWriter::flushFile() noexcept {
    std::lock_guard lock(fileMutex_);
    if (file_ && std::fflush(file_) != 0) closeQuietly();
}

void LogFileWriter::appendLine(const std::string& text, const DateTime& time, bool flush) noexcept {
    namespace fs = std::filesystem;
    std::lock_guard lock(fileMutex_);
    try {
        const std::string path = fileFor(time);

        if (!lastCheckMicros_ ||
            std::llabs(time.micros - *lastCheckMicros_) >= kExistenceCheckMicros) {
            lastCheckMicros_ = time.micros;
            std::error_code ec;
            if (file_ && !fs::exists(path, ec)) closeQuietly();
        }

        if (!file_ || openPath_ != path) {
            closeQuietly();
            if (!makeOwnerFolders(folder_, fs::path(path).parent_path())) return;
            file_ = openOwnerFile(path);
            if (!file_) return;
            openPath_ = path;
        }

        // Flushed at the latest at the end of the line thread's turn, so the file can be read
        // while the server runs and a crash loses at most the lines of that moment (a SEVERE
        // one waits for its turn to end).
        const bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
                        std::fputc('\n', file_) != EOF && (!flush || std::fflush(file_) == 0);
        if (!ok) closeQuietly();
    } catch (...) {
        closeQuietly();
    }
}

void LogFileWriter::closeQuietly() noexcept {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    openPath_.clear();
}

QCoro::Task<void> openInFileExplorer(std::string path) {
#ifdef Q_OS_MACOS
    const QString opener = QStringLiteral("open");
#else
    const QString opener = QStringLiteral("xdg-open");
#endif
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(opener, QStringList{QString::fromStdString(path)}, QIODevice::ReadOnly);
    // A missing opener fails inside start(); one that cannot be executed fails a moment later.
    co_await ProcessStateLeft{process, QProcess::Starting};
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        throw std::runtime_error("cannot start " + opener.toStdString() + ": " +
                                 process.errorString().toStdString());
    }
    co_await qCoro(process).waitForFinished(std::chrono::milliseconds{-1});
}

}  // namespace kelmor
