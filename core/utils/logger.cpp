#include "core/utils/logger.h"

#include "core/utils/redact.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kelmor {

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Fine: return "FINE";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Severe: return "SEVERE";
    }
    return "INFO";
}

namespace {
std::string zeroFill(long value, int width) {
    std::string s = std::to_string(value < 0 ? -value : value);
    if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
    return value < 0 ? "-" + s : s;
}
}  // namespace

namespace {
std::string makeLine(const LogRecord& r) {
    const DateTimeFields f = fieldsOf(r.time);
    std::string out;
    out.reserve(64 + r.message.size());
    out += '[';
    out += zeroFill(f.year, 4) + '-' + zeroFill(f.month, 2) + '-' + zeroFill(f.day, 2) + 'T' +
           zeroFill(f.hour, 2) + ':' + zeroFill(f.minute, 2) + ':' + zeroFill(f.second, 2) + '.' +
           zeroFill(f.microsecond / 1000, 3);
    if (f.microsecond % 1000 != 0) out += zeroFill(f.microsecond % 1000, 3);
    out += "] ";
    out += logLevelName(r.level);
    out += ' ';
    out += r.logger;
    out += ": ";
    out += r.message;
    // An error text often carries what came from outside (a request, a reply, a connection
    // string): its secrets are hidden as on the window's error texts.
    if (r.error) out += "\n    ERROR: " + redactSecrets(*r.error);
    if (r.stackTrace) out += "\n    STACK: " + *r.stackTrace;
    return out;
}

// The record being handed to the sinks on this thread, and its line once a sink asked for it:
// every further sink of that record gets the same line instead of formatting it again.
thread_local const LogRecord* tDelivering = nullptr;
thread_local std::optional<std::string> tDeliveringLine;
}  // namespace

std::string formatLogRecord(const LogRecord& r) {
    if (&r != tDelivering) return makeLine(r);
    if (!tDeliveringLine) tDeliveringLine = makeLine(r);
    return *tDeliveringLine;
}

void Logger::log(LogLevel level, std::string message, std::optional<std::string> error,
                 std::optional<std::string> stackTrace) const {
    if (static_cast<int>(level) < static_cast<int>(logging::rootLevel())) return;
    logging::publish(LogRecord{DateTime::now(), level, name_, std::move(message), std::move(error),
                               std::move(stackTrace)});
}

namespace logging {
namespace {
using SinkTable = std::map<SinkId, Sink>;
struct Registry {
    std::mutex mutex;  // guards the table pointer; sinks themselves run on the loop thread
    // Copied on every (rare) change, so delivering a record only takes a reference.
    std::shared_ptr<const SinkTable> sinks = std::make_shared<const SinkTable>();
    SinkId next = 1;
};
Registry& registry() {
    static Registry r;
    return r;
}
std::atomic<int> gRootLevel{static_cast<int>(LogLevel::Info)};
// Moves on every change of the sink table: a thread takes the lock only when it moved.
std::atomic<std::uint64_t> gSinksVersion{1};

void deliver(const LogRecord& record) {
    thread_local std::shared_ptr<const SinkTable> sinks;
    thread_local std::uint64_t seen = 0;
    if (const std::uint64_t version = gSinksVersion.load(std::memory_order_acquire);
        version != seen) {
        std::lock_guard lock(registry().mutex);
        sinks = registry().sinks;
        seen = version;
    }
    // A sink may log itself: the record delivered around it is put back afterwards.
    const LogRecord* outer = std::exchange(tDelivering, &record);
    std::optional<std::string> outerLine = std::exchange(tDeliveringLine, std::nullopt);
    for (const auto& [id, sink] : *sinks) {
        try {
            sink(record);
        } catch (...) {
            // A failing sink must never reach the code that logged.
        }
    }
    tDelivering = outer;
    tDeliveringLine = std::move(outerLine);
}
}  // namespace

SinkId subscribe(Sink sink) {
    std::lock_guard lock(registry().mutex);
    const SinkId id = registry().next++;
    auto table = std::make_shared<SinkTable>(*registry().sinks);
    table->emplace(id, std::move(sink));
    registry().sinks = std::move(table);
    gSinksVersion.fetch_add(1, std::memory_order_release);
    return id;
}

void unsubscribe(SinkId id) {
    std::lock_guard lock(registry().mutex);
    if (registry().sinks->count(id) == 0) return;
    auto table = std::make_shared<SinkTable>(*registry().sinks);
    table->erase(id);
    registry().sinks = std::move(table);
    gSinksVersion.fetch_add(1, std::memory_order_release);
}

LogLevel rootLevel() {
    return static_cast<LogLevel>(gRootLevel.load());
}
void setRootLevel(LogLevel level) {
    gRootLevel.store(static_cast<int>(level));
}

void installConsoleSink() {
    subscribe([](const LogRecord& r) {
        const std::string line = formatLogRecord(r) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    });
}

void publish(LogRecord record) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(
            app, [r = std::move(record)]() { deliver(r); }, Qt::QueuedConnection);
        return;
    }
    deliver(record);
}
}  // namespace logging

}  // namespace kelmor
