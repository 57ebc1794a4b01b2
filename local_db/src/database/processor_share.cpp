#include "local_db/src/database/processor_share.h"

#include <sqlite3.h>

#include <chrono>

#include <sched.h>

namespace kelmor::db {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kTurn = std::chrono::microseconds(100);
// SQLite's virtual machine instructions between two looks at the clock: a few microseconds.
constexpr int kInstructionsPerLook = 200;
}  // namespace

void shareProcessor() {
    thread_local Clock::time_point since = Clock::now();
    const Clock::time_point now = Clock::now();
    if (now - since < kTurn) return;
    sched_yield();
    since = Clock::now();
}

void shareProcessorWhileStepping(sqlite3* connection) {
    sqlite3_progress_handler(
        connection, kInstructionsPerLook,
        [](void*) {
            shareProcessor();
            return 0;  // never interrupts
        },
        nullptr);
}

}  // namespace kelmor::db
