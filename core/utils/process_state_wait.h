// Awaits a QProcess leaving a state (starting, running) on the event loop, with an optional
// time limit. The slot takes the new state only: a slot taking every argument of
// stateChanged, as a generic signal awaiter does, binds the signal's QPrivateSignal tag, which
// Qt 6.4 passes as a null pointer, to a reference (undefined behaviour that UBSan reports).
#pragma once

#include <QMetaObject>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

namespace kelmor {

class ProcessStateLeft {
public:
    // A negative timeout never passes.
    ProcessStateLeft(QProcess& process, QProcess::ProcessState state,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds{-1})
        : process_(process), state_(state), timeout_(timeout) {}

    bool await_ready() const { return process_.state() != state_ || timeout_.count() == 0; }
    void await_suspend(std::coroutine_handle<> awaiting);
    // True when the process left the state, false when the time ran out first.
    bool await_resume() const { return process_.state() != state_; }

private:
    void finish(std::coroutine_handle<> awaiting);

    QProcess& process_;
    QProcess::ProcessState state_;
    std::chrono::milliseconds timeout_;
    QMetaObject::Connection connection_;
    std::unique_ptr<QTimer> timer_;
    bool finished_ = false;
};

}  // namespace kelmor
