/*
 * Prints by running a command and feeding it the bytes on standard input. Each send checks the
 * queue name, starts a fresh process, writes, and awaits its exit under one deadline. Failures
 * become PrintTransportException: a bad name or a command that does not start is permanent, a
 * timeout or a failed exit is transient.
 */
#include "printing/src/transport/system_print_transport.h"

#include "core/utils/process_state_wait.h"
#include "core/utils/text.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <utility>

namespace kelmor {

using namespace std::chrono_literals;

namespace {

bool hasControlCharacter(std::string_view text) {
    // Decoded first because the range 0x7F to 0x9F is meant as characters: the same values occur
    // as continuation bytes inside ordinary UTF-8 letters.
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (const QChar c : decoded) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) return true;
    }
    return false;
}

QString trimmedOutput(const QByteArray& output) {
    return QString::fromUtf8(output).trimmed();
}

}  // namespace

std::optional<std::string> systemQueueNameError(std::string_view queue) {
    // Trimmed before the tests, so " -x" is refused just like "-x".
    const std::string_view name = trimWhitespace(queue);
    if (name.empty()) return "Queue nomi bo'sh";
    if (name.front() == '-' || hasControlCharacter(name)) {
        return "Queue nomi noto'g'ri: \"-\" bilan boshlanmasligi va boshqaruv belgilari "
               "bo'lmasligi kerak";
    }
    return std::nullopt;
}

SystemPrintTransport::SystemPrintTransport(std::string queue, std::chrono::milliseconds exitTimeout,
                                           QString program)
    : queue_(std::move(queue)), exitTimeout_(exitTimeout), program_(std::move(program)) {}

QCoro::Task<void> SystemPrintTransport::send(QByteArray bytes) {
    if (const auto error = systemQueueNameError(queue_)) {
        throw PrintTransportException(*error, false);
    }
    // Trimmed in the same way as in the check, so the name handed over is the one that was
    // checked.
    const std::string queue(trimWhitespace(queue_));

    // Nothing of the server's environment (tokens, proxies, library paths) reaches the child.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));

    QProcess process;
    process.setProgram(program_);
    // Each argument is passed on its own with no shell between, so blanks or quotes in a queue
    // name stay part of that one argument.
    process.setArguments({QStringLiteral("-o"), QStringLiteral("raw"), QStringLiteral("-d"),
                          QString::fromStdString(queue)});
    process.setProcessEnvironment(environment);
    // Runs from before the start, so time spent starting comes off the wait for the exit: of 15000
    // ms, a start of 200 ms leaves 14800.
    const QDeadlineTimer deadline(exitTimeout_);
    process.start(QIODevice::ReadWrite);
    // A missing program fails inside start(); one that cannot be executed a moment later.
    co_await ProcessStateLeft{process, QProcess::Starting};
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart) {
        throw PrintTransportException(
            "Chop komandasi topilmadi: " + process.errorString().toStdString(), false);
    }

    // write() only queues the bytes, which go out as the event loop runs. The channel closes once
    // they are written, and that gives the command its end of input.
    process.write(bytes);
    process.closeWriteChannel();
    const auto left = std::max(std::chrono::milliseconds(deadline.remainingTime()), 0ms);
    const bool exited = co_await ProcessStateLeft{process, QProcess::Running, left};
    if (!exited) {
        process.kill();
        // SIGKILL cannot be refused; the wait only lets Qt reap the child, so that destroying
        // the QProcess never blocks the event loop.
        co_await ProcessStateLeft{process, QProcess::Running};
        throw PrintTransportException("Chop komandasi vaqtidan oshib ketdi", true);
    }

    // A process ended by a signal failed, whatever code is reported for it.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) co_return;
    // Standard error is preferred for the detail; standard output is used only when the former is
    // blank.
    QString detail = trimmedOutput(process.readAllStandardError());
    if (detail.isEmpty()) detail = trimmedOutput(process.readAllStandardOutput());
    throw PrintTransportException("\"" + queue + "\" printerga chop xato (exit " +
                                      std::to_string(process.exitCode()) +
                                      "): " + detail.toStdString(),
                                  true);
}

}  // namespace kelmor
