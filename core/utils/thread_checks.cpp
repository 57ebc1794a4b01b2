/*
 * Compares the calling thread with the one that owns the Qt application object and turns a
 * mismatch into a failure. The two assert functions compile to nothing unless kChecks is set,
 * while requireThread tests its condition in every build and then aborts or throws.
 */
#include "core/utils/thread_checks.h"

#include "core/utils/logger.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelmor {

namespace {

#if defined(KELMOR_THREAD_CHECKS) || !defined(QT_NO_DEBUG)
constexpr bool kChecks = true;
#else
constexpr bool kChecks = false;
#endif

const Logger kThreadChecksLog{"thread_checks"};

[[noreturn]] void breakContract(const char* where, const char* contract) {
    // Straight to the error stream: a test that dies here must say why, whatever the log sinks.
    std::fprintf(stderr, "thread contract broken: %s: %s\n", where, contract);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

bool threadChecksEnabled() {
    return kChecks;
}

bool onEventLoopThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

void assertOnEventLoop() {
    if constexpr (kChecks) {
        if (!onEventLoopThread())
            breakContract("assertOnEventLoop", "called off the event loop's thread");
    }
}

void assertOnWorker() {
    if constexpr (kChecks) {
        // onEventLoopThread is true on any thread while no application exists, so without the
        // first test a worker would abort there.
        if (QCoreApplication::instance() != nullptr && onEventLoopThread())
            breakContract("assertOnWorker", "called on the event loop's thread");
    }
}

void requireThread(bool held, const char* where, const char* contract) {
    if (held) return;
    // Logged before either exit, since neither breakContract nor the throw returns here.
    kThreadChecksLog.severe(std::string(where) + ": " + contract);
    if constexpr (kChecks) breakContract(where, contract);
    throw ThreadContractViolation(std::string(where) + ": " + contract);
}

}  // namespace kelmor
