// Brings SIGINT and SIGTERM to the event loop. The signal handler only writes the signal number
// to a socket pair; a socket notifier reads it on the loop thread and calls the callback there,
// where any work (logging, shutting down) is safe.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kelmor {

class UnixSignalWatcher : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; only one watcher may exist at a time (std::logic_error otherwise).
    explicit UnixSignalWatcher(std::function<void(int signo)> onSignal, QObject* parent = nullptr);
    // Puts back the handlers that were there before.
    ~UnixSignalWatcher() override;

private:
    void readSignals();

    std::function<void(int)> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// From now on SIGINT and SIGTERM do nothing. Once the event loop has ended the shutdown is under
// way and ends the process by itself; a second Ctrl-C or SIGTERM must not kill it half-way
// (with an abnormal status and the last log lines unwritten).
void ignoreTerminationSignals();

// "SIGINT", "SIGTERM", or "signal <n>".
const char* signalName(int signo);

}  // namespace kelmor
