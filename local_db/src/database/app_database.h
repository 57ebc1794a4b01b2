// The one database of the process: the SQLite file "kelmor_pos.db" in the application data
// folder, owned by a dedicated worker thread. Work reaches it as a closure that receives the
// connection (Db&) and runs synchronously on the worker; the caller co_awaits the closure's
// result (or its exception, unchanged) back on the event loop. The worker runs one closure at a
// time, so a closure's read-check-write sequence never interleaves with another's.
#pragma once

#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

Q_DECLARE_METATYPE(kelmor::db::TableSet)

namespace kelmor::db {

class DatabaseWorker;
class DatabaseJob;

namespace detail {

// A closure's result on its way back to the event loop.
template <typename R> struct CallState {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
};

// The part of a submitted closure that does not depend on its type.
class CallBase {
public:
    virtual ~CallBase() = default;
    // On the worker: run the closure against the connection, or fail with the opening's error.
    virtual void invoke(Db* db, const std::exception_ptr& unavailable) = 0;
    std::coroutine_handle<> waiter;
};

template <typename R, typename F> class Call final : public CallBase {
public:
    Call(std::shared_ptr<CallState<R>> state, F action)
        : state_(std::move(state)), action_(std::move(action)) {}

    void invoke(Db* db, const std::exception_ptr& unavailable) override {
        if (!db) {
            state_->error = unavailable;
        } else {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*action_)(*db);
                } else {
                    state_->value.emplace((*action_)(*db));
                }
            } catch (...) {
                state_->error = std::current_exception();
            }
        }
        action_.reset();  // the closure's captures die on the worker, where it ran
    }

private:
    std::shared_ptr<CallState<R>> state_;
    std::optional<F> action_;
};

}  // namespace detail

class AppDatabase : public QObject {
    Q_OBJECT
public:
    // Resolves the file's path; called on the worker when the file is opened.
    using PathResolver = std::function<std::string()>;

    // The application's database: "kelmor_pos.db" in the application data folder, with the
    // schema steps this build ships.
    explicit AppDatabase(QObject* parent = nullptr);
    AppDatabase(PathResolver path, SchemaHooks hooks, QObject* parent = nullptr);
    // Closes the connection if close() was not awaited, after the closures still queued.
    ~AppDatabase() override;

    static std::string defaultPath();

    // Runs the action on the worker:
    //     auto find = [=](Db& c) { return dao.findById(c, id); };
    //     auto order = co_await db.run(find);
    // Name the closure first: GCC 12 destroys a lambda written inside the co_await expression
    // twice (scripts/check_coawait_closures.py refuses that form). The first closure opens the
    // file. Nothing runs on the calling thread; the caller resumes on the event loop with the
    // result or the exception the action threw.
    template <typename F> QCoro::Task<std::invoke_result_t<F&, Db&>> run(F action) {
        using R = std::invoke_result_t<F&, Db&>;
        auto state = std::make_shared<detail::CallState<R>>();
        std::unique_ptr<detail::CallBase> call =
            std::make_unique<detail::Call<R, F>>(state, std::move(action));
        co_await Submit{this, call};
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
    }

    // Runs the action inside one transaction on the worker (Db::transaction): all its writes
    // commit together, or none when it throws.
    template <typename F> QCoro::Task<std::invoke_result_t<F&, Db&>> transaction(F action) {
        return run([action = std::move(action)](Db& db) mutable { return db.transaction(action); });
    }

    // The operator's bulk deletions (data_wipe.h): the full wipe on logout and on clearing the
    // local data, the branch-scoped wipe when a branch is selected. Each is one transaction; it
    // completes once committed, or fails with the statement's error having emptied nothing.
    QCoro::Task<void> wipeAllData();
    QCoro::Task<void> wipeBranchScopedData();

    // Ends the connection and the worker after the closures already queued. Closing a database
    // that never ran a closure creates no file; closing twice does nothing; closures submitted
    // after close fail with "Database is closed".
    QCoro::Task<void> close();
    bool isClosed() const { return state_ == State::Closing || state_ == State::Closed; }

    // Calls onChange on the event loop after every committed write to one of the tables, once
    // per closure (a transaction is told once, after its commit; a rollback tells nothing).
    // The connection ends with the context object.
    QMetaObject::Connection watch(std::vector<std::string> tables, const QObject* context,
                                  std::function<void()> onChange);

signals:
    // The tables that committed writes of one closure changed.
    void tablesChanged(const kelmor::db::TableSet& tables);
    // The connection has been closed: watchers stop here.
    void closed();

private:
    enum class State { Idle, Running, Closing, Closed };
    friend class CallJob;
    friend class CloseJob;

    // Owns nothing: GCC 12 may copy or destroy a co_await operand more than once.
    struct Submit {
        AppDatabase* db;
        std::unique_ptr<detail::CallBase>& call;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> waiter) {
            call->waiter = waiter;
            return db->submit(std::move(call));
        }
        void await_resume() const noexcept {}
    };

    // Queues the call; false (and the call already failed) when the database is closed.
    bool submit(std::unique_ptr<detail::CallBase> call);
    void startWorker();
    // From the worker: hands a finished call back to the event loop.
    void deliver(std::coroutine_handle<> waiter, TableSet changes);

    PathResolver path_;
    SchemaHooks hooks_;
    State state_ = State::Idle;
    std::unique_ptr<DatabaseWorker> worker_;
};

}  // namespace kelmor::db
