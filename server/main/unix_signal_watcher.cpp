/*
 * Turns SIGINT and SIGTERM into calls on the event loop. The handler writes the signal number as
 * one byte to a socket pair, the notifier wakes on the other end, and readSignals passes each byte
 * to the callback. A handler gets no context pointer, so the pair and the saved dispositions are
 * globals, which is why one watcher at a time is the limit.
 */
#include "server/main/unix_signal_watcher.h"

#include "core/utils/guarded_call.h"

#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kelmor {

namespace {
const Logger kUnixSignalWatcherLog{"main"};

constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};

// [0] is written by the handler, [1] read on the loop. -1 while no watcher exists.
std::array<int, 2> gPair{-1, -1};
std::atomic<bool> gInstalled{false};
std::array<struct sigaction, kSignals.size()> gPrevious{};

// May break in anywhere, so it keeps to write, which is async-signal-safe, and restores errno for
// the code it interrupted.
void onUnixSignal(int signo) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe drops the byte: the loop has not caught up, and one pending signal suffices.
    [[maybe_unused]] const ssize_t n = ::write(gPair[0], &byte, 1);
    errno = savedErrno;
}
}  // namespace

const char* signalName(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "signal";
    }
}

// Call this once the watcher is gone: its destructor puts the saved dispositions back and would
// undo SIG_IGN.
void ignoreTerminationSignals() {
    for (const int signo : kSignals) {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(signo, &action, nullptr);
    }
}

UnixSignalWatcher::UnixSignalWatcher(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    if (gInstalled.exchange(true)) throw std::logic_error("a signal watcher already exists");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gPair.data()) != 0) {
        // No destructor runs after a throwing constructor, so the claim is given back here;
        // otherwise no later watcher could be made.
        gInstalled = false;
        throw std::runtime_error(std::string("socketpair failed: ") + std::strerror(errno));
    }
    ::fcntl(gPair[0], F_SETFL, ::fcntl(gPair[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(gPair[1], F_SETFL, ::fcntl(gPair[1], F_GETFL) | O_NONBLOCK);

    notifier_ = std::make_unique<QSocketNotifier>(gPair[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &UnixSignalWatcher::readSignals);

    // Done last, with gPair filled and the notifier connected, so no signal finds a descriptor of
    // -1.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = onUnixSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(kSignals[i], &action, &gPrevious[i]);
    }
}

UnixSignalWatcher::~UnixSignalWatcher() {
    // Handlers go first, so that none writes to a closed descriptor, and the notifier goes before
    // the descriptor it watches.
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    notifier_.reset();
    ::close(gPair[0]);
    ::close(gPair[1]);
    gPair = {-1, -1};
    gInstalled = false;
}

void UnixSignalWatcher::readSignals() {
    // Emptied into a local string first: a callback that destroys the watcher closes the pair,
    // which must not be read afterwards.
    std::string received;
    char bytes[16];
    ssize_t n;
    while ((n = ::read(gPair[1], bytes, sizeof bytes)) > 0)
        received.append(bytes, n);
    // The callback may end the watcher's life (a shutdown that tears everything down).
    const QPointer<UnixSignalWatcher> self(this);
    for (const char byte : received) {
        if (!self) return;
        guardedCall(kUnixSignalWatcherLog, "handling a signal",
                    [&] { onSignal_(static_cast<unsigned char>(byte)); });
    }
}

}  // namespace kelmor
