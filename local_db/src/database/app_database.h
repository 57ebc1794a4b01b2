// The one database of the process: the SQLite file "kelmor_pos.db" in the application data
// folder, owned by a dedicated worker thread. Work reaches it as a closure that receives the
// connection (Db&) and runs synchronously on the worker; the caller co_awaits the closure's
// result (or its exception, unchanged) back on the event loop. The worker runs one closure at a
// time, in the order they were submitted, so a closure's read-check-write sequence never
// interleaves with another's.
//
// Transactions queued one right behind the other share one commit (group commit): the worker
// runs them in one SQLite transaction, each inside a savepoint of its own, and answers all of
// them once that transaction has committed. A commit costs far more than a typical order
// write, so under load this is what lets writes keep up with the terminals.
//
// Reads that take milliseconds and come often (the kitchen board: hundreds of stored orders,
// several times a second) go to a second thread instead, the reader, with a read-only
// connection of its own to the same file: on the worker, every write arriving during such a
// read would wait for it. This is the one exception to "one connection, one thread" besides the
// log's checkpoints. SQLite's log lets the reader read a snapshot while the worker writes, and
// a snapshot taken after a commit holds it, so the reader sees every write answered before it
// was asked; it never writes, so the worker's closures still never interleave with another
// writer.
#pragma once

#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/db.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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
    explicit CallBase(bool batched) : batched(batched) {}
    virtual ~CallBase() = default;
    // On the worker: runs the closure against the connection; returns what it threw, if anything.
    virtual std::exception_ptr invoke(Db& db) = 0;
    // Answers with the error instead, whether or not the closure ran.
    virtual void fail(std::exception_ptr error) = 0;
    std::coroutine_handle<> waiter;
    // A transaction that may share its commit with the transactions queued beside it.
    const bool batched;
};

template <typename R, typename F> class Call final : public CallBase {
public:
    Call(std::shared_ptr<CallState<R>> state, F action, bool batched)
        : CallBase(batched), state_(std::move(state)), action_(std::move(action)) {}

    std::exception_ptr invoke(Db& db) override {
        try {
            if constexpr (std::is_void_v<R>) {
                (*action_)(db);
            } else {
                state_->value.emplace((*action_)(db));
            }
        } catch (...) {
            state_->error = std::current_exception();
        }
        action_.reset();  // the closure's captures die on the worker, where it ran
        return state_->error;
    }

    void fail(std::exception_ptr error) override {
        state_->error = std::move(error);
        action_.reset();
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
    // Closes the connections if close() was not awaited: the closures running finish, and
    // every caller is answered before this returns (those whose closure never started with
    // "Database is closed").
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
        return submitCall(std::move(action), Lane::worker);
    }

    // Runs the action on the reader (see above), in one read transaction: it sees everything
    // committed before it was submitted, thus every write whose caller was answered, and
    // nothing that commits while it runs. Never for an action that writes: its statements fail.
    // Reads run one at a time, in the order submitted; the first waits until the worker has
    // opened the file (creating or upgrading its schema) and fails, like run, with what opening
    // raised. Name the closure first, as for run.
    template <typename F> QCoro::Task<std::invoke_result_t<F&, Db&>> read(F action) {
        return submitCall(
            [action = std::move(action)](Db& db) mutable { return db.transaction(action); },
            Lane::reader);
    }

    // Runs the action inside one transaction on the worker (Db::transaction): all its writes
    // commit together, or none when it throws. Transactions queued together commit together,
    // each one inside its own savepoint: one that throws is undone alone and gets its error;
    // the others are answered once the shared commit succeeded, and all of them get the error
    // when it fails. A closure's nested transactions are savepoints inside its own.
    template <typename F> QCoro::Task<std::invoke_result_t<F&, Db&>> transaction(F action) {
        return submitCall(
            [action = std::move(action)](Db& db) mutable { return db.transaction(action); },
            Lane::sharedCommit);
    }

    // The bounds of one shared commit: at most this many transactions, and none joins once the
    // first has been running this long, so a steady stream of writes neither holds back the
    // reads queued behind it nor delivers an unbounded burst of answers to the event loop.
    // Nobody is answered before the commit, so the time bound is also what the first write waits
    // for the ones that joined after it: with 10 ms, the batch that drains a queue built up in a
    // short pause of the machine held its first writes past a terminal's 10 ms by itself, while
    // 2 ms still lets a burst share its commits.
    static constexpr int kBatchMaxTransactions = 64;
    static constexpr std::chrono::microseconds kBatchMaxTime{2000};
    // Widens the time bound; a test that queues a few transactions together uses it so that a
    // loaded machine, which may pause the worker for longer than the bound, does not split them.
    void setBatchTimeLimit(std::chrono::microseconds limit) { batchTimeLimitUs_ = limit.count(); }

    // The operator's bulk deletions (data_wipe.h): the full wipe on logout and on clearing the
    // local data, the branch-scoped wipe when a branch is selected. Each is one transaction; it
    // completes once committed, or fails with the statement's error having emptied nothing.
    QCoro::Task<void> wipeAllData();
    QCoro::Task<void> wipeBranchScopedData();

    // Ends the connection and the worker after the closures already queued, and the reader
    // after the read it is running: the reads not started yet fail with "Database is closed".
    // Closing a database that never ran a closure creates no file; a close called while another
    // is under way completes with it, and one called after it does nothing; closures submitted
    // after close fail with "Database is closed".
    QCoro::Task<void> close();
    bool isClosed() const { return state_ == State::Closing || state_ == State::Closed; }

    // What keeps the file from storing, as the closures last found it (storageFaultOf of
    // database_error.h): "storage full" while the disk has no room, the engine's message after
    // an I/O error or for a damaged file or one that does not open. Cleared by the next commit
    // that writes; none while the database works. The start and the end of a full disk are
    // logged once each. Safe from any thread.
    std::optional<std::string> storageFault() const;

    // Calls onChange on the event loop after every committed write to one of the tables, once
    // per commit (transactions that committed together are told once, after their commit; a
    // rollback tells nothing), before their callers resume. The connection ends with the
    // context object.
    QMetaObject::Connection watch(std::vector<std::string> tables, const QObject* context,
                                  std::function<void()> onChange);

signals:
    // The tables that committed writes of one closure, or of one shared commit, changed.
    void tablesChanged(const kelmor::db::TableSet& tables);
    // The connection has been closed: watchers stop here.
    void closed();

private:
    enum class State { Idle, Running, Closing, Closed };
    // Where a closure runs: alone on the worker, in a shared commit there, or on the reader.
    enum class Lane { worker, sharedCommit, reader };
    friend class CallJob;
    friend class CloseJob;

    // Work the worker finished, on its way back to the event loop.
    struct Finished;
    struct FinishedQueue;

    template <typename F>
    QCoro::Task<std::invoke_result_t<F&, Db&>> submitCall(F action, Lane lane) {
        using R = std::invoke_result_t<F&, Db&>;
        auto state = std::make_shared<detail::CallState<R>>();
        std::unique_ptr<detail::CallBase> call = std::make_unique<detail::Call<R, F>>(
            state, std::move(action), lane == Lane::sharedCommit);
        co_await Submit{this, call, lane == Lane::reader};
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
    }

    // Owns nothing: GCC 12 may copy or destroy a co_await operand more than once.
    struct Submit {
        AppDatabase* db;
        std::unique_ptr<detail::CallBase>& call;
        bool toReader;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> waiter) {
            call->waiter = waiter;
            return db->submit(std::move(call), toReader);
        }
        void await_resume() const noexcept {}
    };

    // Queues the call; false (and the call already failed) when the database is closed.
    bool submit(std::unique_ptr<detail::CallBase> call, bool toReader);
    void startWorker();
    // Once the worker is running: the reader opens the file once the worker has.
    void startReader();
    // From the worker (or from the destructor once the worker has ended): hands finished work
    // back to the event loop.
    void deliver(Finished finished);
    // On the event loop: tells the watchers and resumes the callers of everything finished.
    void resumeFinished();
    void finishClose();
    // On the worker or the reader, after each closure or shared commit: what of the storage the
    // failure showed (none: nothing failed, or not the storage), and whether a commit wrote.
    void noteStorage(std::optional<std::string> fault, bool wrote);

    PathResolver path_;
    SchemaHooks hooks_;
    State state_ = State::Idle;
    std::unique_ptr<DatabaseWorker> worker_;
    std::unique_ptr<DatabaseWorker> reader_;  // started by the first read
    int closesPending_ = 0;                   // of the worker and the reader, while Closing
    std::vector<std::coroutine_handle<>> closeWaiters_;
    std::unique_ptr<FinishedQueue> finished_;
    std::atomic<std::chrono::microseconds::rep> batchTimeLimitUs_{kBatchMaxTime.count()};
    mutable std::mutex storageMutex_;
    std::optional<std::string> storageFault_;  // guarded by storageMutex_
};

}  // namespace kelmor::db
