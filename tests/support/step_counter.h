// Counts the SQLite statement steps made while it lives, on any thread: a test that an
// operation answers without touching the database expects zero.
#pragma once

#include "local_db/src/sqlite/statement.h"

#include <atomic>

namespace kelmor::test {

class StepCounter {
public:
    StepCounter() {
        steps() = 0;
        db::Statement::setStepObserverForTesting(&count);
    }
    ~StepCounter() { db::Statement::setStepObserverForTesting(nullptr); }
    StepCounter(const StepCounter&) = delete;
    StepCounter& operator=(const StepCounter&) = delete;

    int taken() const { return steps(); }

private:
    static std::atomic<int>& steps() {
        static std::atomic<int> counter{0};
        return counter;
    }
    static void count() { ++steps(); }
};

}  // namespace kelmor::test
