// Thread contracts written as code: a service that keeps in-memory tables runs on the event
// loop's thread only, and the database worker never runs there.
//
// assertOnEventLoop and assertOnWorker run in the builds of the tests (the build option
// KELMOR_THREAD_CHECKS, which `make test` sets) and in Debug builds: a broken contract ends the
// process with a message naming it, so that no test passes over it. Elsewhere they check
// nothing. The few contracts that must hold in the running program too (the database
// connection's thread, the tables of writes in flight) use requireThread, which always checks:
// it logs SEVERE and throws ThreadContractViolation instead of passing silently, and ends the
// process like the others where they run.
#pragma once

#include <stdexcept>

namespace kelmor {

class ThreadContractViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Whether assertOnEventLoop and assertOnWorker check in this build.
bool threadChecksEnabled();

// On the thread of the application's event loop (any thread while there is no application).
void assertOnEventLoop();
// On any thread but the event loop's (any thread while there is no application).
void assertOnWorker();

// Whether the caller runs on the event loop's thread (true while there is no application).
bool onEventLoopThread();
// Always checked: when `held` is false, logs SEVERE "<where>: <contract>" and throws
// ThreadContractViolation (ends the process where the checks above run).
void requireThread(bool held, const char* where, const char* contract);

}  // namespace kelmor
