/*
 * Suspends a coroutine until a process leaves a given state or a time limit passes. await_suspend
 * listens for the state change and, for a positive limit, starts a single-shot timer; whichever
 * fires first reaches finish, which queues the resumption on the event loop.
 */
#include "core/utils/process_state_wait.h"

namespace kelmor {

void ProcessStateLeft::await_suspend(std::coroutine_handle<> awaiting) {
    connection_ = QObject::connect(&process_, &QProcess::stateChanged, &process_,
                                   [this, awaiting](QProcess::ProcessState state) {
                                       if (state != state_) finish(awaiting);
                                   });
    if (timeout_.count() > 0) {
        timer_ = std::make_unique<QTimer>();
        timer_->setSingleShot(true);
        QObject::connect(timer_.get(), &QTimer::timeout, &process_,
                         [this, awaiting] { finish(awaiting); });
        timer_->start(timeout_);
    }
}

void ProcessStateLeft::finish(std::coroutine_handle<> awaiting) {
    // The signal and the timeout can both arrive, and a coroutine handle must be resumed only
    // once.
    if (finished_) return;
    finished_ = true;
    QObject::disconnect(connection_);
    if (timer_) timer_->stop();
    // Resumed from the event loop, not inside the emission: the coroutine may destroy the
    // process.
    QMetaObject::invokeMethod(
        &process_, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
}

}  // namespace kelmor
