// Raw bytes through a print queue of the operating system, by its `lp` command.
#pragma once

#include "printing/src/transport/print_transport.h"

#include <QString>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// The system's own `lp`, by its fixed path: never looked up through PATH.
inline constexpr const char* kSystemLpProgram = "/usr/bin/lp";

// Why a queue name cannot be handed to `lp`, or nothing when it can. Checked on the trimmed
// name: empty gives "Queue nomi bo'sh"; a leading "-" (lp would read it as an option) or a
// control character gives a refusal. The stores that save printers check with this too.
std::optional<std::string> systemQueueNameError(std::string_view queue);

class SystemPrintTransport : public PrintTransport {
public:
    // `program` is replaced only by tests.
    SystemPrintTransport(std::string queue, std::chrono::milliseconds exitTimeout,
                         QString program = QString::fromLatin1(kSystemLpProgram));

    // Runs `program -o raw -d <queue>` (an argument vector, no shell) with an environment
    // that holds only PATH, writes the bytes to its standard input and closes it, and waits
    // for the exit at most exitTimeout. Fails for good with the queue name's error or
    // "Chop komandasi topilmadi: <reason>" when the program cannot start; transient with
    // "Chop komandasi vaqtidan oshib ketdi" (the process killed) and with
    // "\"<queue>\" printerga chop xato (exit <code>): <stderr, else stdout, trimmed>" for a
    // non-zero exit or a process ended by a signal.
    QCoro::Task<void> send(QByteArray bytes) override;

    const std::string& queue() const { return queue_; }

private:
    std::string queue_;
    std::chrono::milliseconds exitTimeout_;
    QString program_;
};

}  // namespace kelmor
