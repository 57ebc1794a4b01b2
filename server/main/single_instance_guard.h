// Makes sure only one branch server runs on a machine. The first process binds a TCP control
// port on 127.0.0.1 and becomes the primary instance; a later process finds the port taken,
// asks the primary to show itself with the line "show\n", and is told to end.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>

class QTcpServer;

namespace kelmor {

class SingleInstanceGuard {
public:
    // Run by the primary whenever a later start asks it to show itself; runs may overlap.
    using ShowAction = std::function<QCoro::Task<void>()>;

    enum class Outcome {
        Undecided,         // acquireOrSignal has not finished yet
        Primary,           // this process holds the control port
        SignalledPrimary,  // another instance holds it and took the show request
        UnknownHolder,     // the port is held by something that does not answer as an instance
    };

    // port 0 binds a free port (tests); the server uses its fixed control port.
    explicit SingleInstanceGuard(std::uint16_t port);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when this process is now the primary (the control port stays bound for the guard's
    // lifetime); false when the port was taken, after trying to signal its holder. A bind
    // failure other than "address in use" is thrown as std::runtime_error.
    QCoro::Task<bool> acquireOrSignal(ShowAction showAction);

    Outcome outcome() const { return outcome_; }
    // The port given, or the port actually bound once primary.
    std::uint16_t port() const { return port_; }

private:
    QCoro::Task<Outcome> signalHolder();

    std::uint16_t port_;
    Outcome outcome_ = Outcome::Undecided;
    std::unique_ptr<QTcpServer> server_;
};

}  // namespace kelmor
