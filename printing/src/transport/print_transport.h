// The connection to one printer: it carries a finished byte stream there. A transport opens
// its connection or process anew for every send and holds nothing between sends; one worker
// uses it at a time, so sends never overlap.
#pragma once

#include <QByteArray>
#include <QCoroTask>

#include <stdexcept>
#include <string>

namespace kelmor {

// A failed send. Transient: the same job may succeed when sent again (the dispatcher retries).
class PrintTransportException : public std::runtime_error {
public:
    PrintTransportException(const std::string& message, bool transient);

    const std::string& message() const { return message_; }
    bool transient() const { return transient_; }
    // "PrintTransportException(transient=true): <message>", the text a failed job reports;
    // what() gives the same.
    std::string toString() const { return what(); }

private:
    std::string message_;
    bool transient_;
};

class PrintTransport {
public:
    virtual ~PrintTransport() = default;

    // Completes when the printer has the bytes; fails with PrintTransportException.
    virtual QCoro::Task<void> send(QByteArray bytes) = 0;
    // Completes when released. Every send already closed what it opened.
    virtual QCoro::Task<void> dispose();
};

}  // namespace kelmor
