// Helpers for tests that drive the event loop: run a coroutine to completion, or spin the
// loop until a condition holds, each with a deadline so a broken test fails instead of hanging.
#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace kelmor::test {

// Spins the event loop until pred() is true or the timeout passes; returns pred().
inline bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// As spinUntil, but the loop waits in its poll between events as the program's does instead of
// polling every socket again at once; pred() is checked every millisecond, so another thread may
// make it true. Benchmarks use it: a spinning loop burns a core and counts poll calls nobody
// would make as the event loop's work.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    if (pred()) return true;
    QEventLoop loop;
    QDeadlineTimer deadline(timeoutMs);
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (pred() || deadline.hasExpired()) loop.quit();
    });
    check.start();
    loop.exec();
    return pred();
}

// Spins the event loop for the given time.
inline void spinFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs a task on the event loop until it finishes and returns its value (or rethrows its
// exception). Fails with std::runtime_error after the timeout.
template <typename T> T runTask(QCoro::Task<T> task, int timeoutMs = 10000) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = wrapper();
    if (!spinUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("runTask: timed out");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void runTask(QCoro::Task<void> task, int timeoutMs = 10000) {
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    auto running = wrapper();
    if (!spinUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("runTask: timed out");
    if (error) std::rethrow_exception(error);
}

}  // namespace kelmor::test
