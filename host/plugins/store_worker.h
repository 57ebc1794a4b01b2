// The one thread on which a store does its file work, in the order it was asked for, so that the
// event loop never waits for a disk and no two changes of one file overlap.
#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelmor {

class StoreWorker {
public:
    StoreWorker() {
        pool_.setMaxThreadCount(1);
        pool_.setExpiryTimeout(-1);
    }
    // Work already asked for still runs: a change accepted before shutdown reaches the disk.
    ~StoreWorker() { pool_.waitForDone(); }
    StoreWorker(const StoreWorker&) = delete;
    StoreWorker& operator=(const StoreWorker&) = delete;

    // Runs work() on the worker and resumes on the caller's event loop with its result, or with
    // what it threw, rethrown unchanged.
    template <typename F> auto run(F work) -> QCoro::Task<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            QFuture<std::exception_ptr> future =
                QtConcurrent::run(&pool_, [work = std::move(work)]() mutable -> std::exception_ptr {
                    try {
                        work();
                        return nullptr;
                    } catch (...) {
                        return std::current_exception();
                    }
                });
            const std::exception_ptr error = co_await future;
            if (error) std::rethrow_exception(error);
        } else {
            struct Outcome {
                std::optional<R> value;
                std::exception_ptr error;
            };
            QFuture<Outcome> future =
                QtConcurrent::run(&pool_, [work = std::move(work)]() mutable -> Outcome {
                    Outcome outcome;
                    try {
                        outcome.value.emplace(work());
                    } catch (...) {
                        outcome.error = std::current_exception();
                    }
                    return outcome;
                });
            Outcome outcome = co_await future;
            if (outcome.error) std::rethrow_exception(outcome.error);
            co_return std::move(*outcome.value);
        }
    }

private:
    QThreadPool pool_;
};

}  // namespace kelmor
