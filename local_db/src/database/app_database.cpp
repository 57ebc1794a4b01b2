#include "local_db/src/database/app_database.h"

#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "local_db/src/database/data_wipe.h"
#include "local_db/src/database/database_worker.h"
#include "local_db/src/database/order_status_tallies.h"
#include "local_db/src/database/processor_share.h"
#include "local_db/src/database/schema_creation.h"
#include "local_db/src/database/storage_fault.h"
#include "local_db/src/sqlite/database_error.h"

#include <QPointer>
#include <QStandardPaths>

#include <chrono>
#include <future>
#include <mutex>
#include <utility>

namespace kelmor::db {

// The tables that committed writes and the callers to resume, or the end of the connection.
struct AppDatabase::Finished {
    TableSet changes;
    std::vector<std::coroutine_handle<>> waiters;
    bool closed = false;
};

struct AppDatabase::FinishedQueue {
    std::mutex mutex;
    std::vector<Finished> entries;  // guarded by mutex
};

namespace {
const Logger kAppDatabaseLog{"app_database"};

// Set on every opening; they are per-connection settings.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA busy_timeout = 5000;",
    // The pages a busy hour's writes touch stay in memory between transactions instead of
    // being read back from the log. Not more: a commit whose inserts split a page looks over
    // the whole cache (SQLite renames pages through a number past the file's end, and its
    // commit then walks every cached page to drop those past the end), so each cached
    // megabyte costs every such commit time; at 64 MB that walk was a fifth of the writer's
    // time under fifty terminals.
    "PRAGMA cache_size = -8192;",
    // Every transaction of a shared commit runs in a savepoint, whose journal of the pages it
    // changed would otherwise spill into a temporary file: more than twice the bytes the
    // commit itself writes.
    "PRAGMA temp_store = MEMORY;",
};

std::unique_ptr<Db> openDatabase(const AppDatabase::PathResolver& resolvePath,
                                 const SchemaHooks& hooks) {
    const std::string path = resolvePath();
    try {
        auto db = Db::open(path);
        const int stored = db->userVersion();
        if (stored > kSchemaVersion) {
            // Stamping our version over it would let this build write into a schema it does
            // not know, and the newer build would then trust data it did not write.
            throw DatabaseError("The database file has schema version " + std::to_string(stored) +
                                ", newer than schema version " + std::to_string(kSchemaVersion) +
                                " of this build; it is left unchanged");
        }
        bool migrated = false;
        if (stored == 0) {
            if (hooks.create) {
                hooks.create(*db);
                migrated = true;
            } else {
                kAppDatabaseLog.warning(
                    "The database file has no schema and this build cannot create it");
            }
        } else if (stored < kSchemaVersion) {
            if (hooks.upgrade) {
                hooks.upgrade(*db, stored);
                migrated = true;
            } else {
                kAppDatabaseLog.warning("The database file has schema version " +
                                        std::to_string(stored) +
                                        " and this build cannot upgrade it");
            }
        }
        for (const char* pragma : kPragmas)
            db->execute(pragma);
        // Not tied to a schema version: a file of any version with an orders table gets them.
        createOrderQueryIndexes(*db);
        createOutboxQueryIndexes(*db);
        createCloudOrderVersions(*db);
        keepOrderStatusTallies(*db);
        if (migrated && db->userVersion() != kSchemaVersion) db->setUserVersion(kSchemaVersion);
        db->takeCommittedChanges();  // the schema steps' writes are nobody's news
        kAppDatabaseLog.info("Opened the database " + path + " at schema version " +
                             std::to_string(db->userVersion()));
        return db;
    } catch (const std::exception& e) {
        // Every closure fails with this error; whoever needs the database reports it (at
        // start-up, the one line that ends the process).
        kAppDatabaseLog.warning("Opening the database " + path + " failed: " + e.what(), e.what());
        throw;
    }
}

// The reader's connection: it reads what the worker's writes left in the pages it keeps.
constexpr const char* kReaderPragmas[] = {
    "PRAGMA busy_timeout = 5000;",
    "PRAGMA cache_size = -16384;",
    "PRAGMA temp_store = MEMORY;",
};

// On the reader: waits until the worker has opened the file (or failed to), then opens it
// read-only.
std::unique_ptr<Db> openReader(const std::shared_future<std::string>& writerOpened) {
    const std::string path = writerOpened.get();  // or what the worker's opening raised
    try {
        auto db = Db::openReadOnly(path);
        for (const char* pragma : kReaderPragmas)
            db->execute(pragma);
        shareProcessorWhileStepping(db->handle());
        return db;
    } catch (const std::exception& e) {
        kAppDatabaseLog.severe("Opening the database " + path + " for reading failed", e.what());
        throw;
    }
}

std::exception_ptr closedError() {
    return std::make_exception_ptr(DatabaseError("Database is closed"));
}

// Why the file did not open: whatever kept it from opening keeps it from storing.
std::optional<std::string> openFaultOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    if (std::optional<std::string> fault = storageFaultOf(error)) return fault;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("the database did not open");
    }
}

// A failure that may have left the undone transaction's writes in the shared one.
bool undoFailed(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RollbackError&) {
        return true;
    } catch (...) {
        return false;
    }
}
}  // namespace

// Runs one submitted closure on the worker and hands it back to the event loop; a transaction
// takes the transactions queued right behind it into one shared commit.
class CallJob final : public DatabaseJob {
public:
    CallJob(AppDatabase* owner, std::unique_ptr<detail::CallBase> call)
        : owner_(owner), call_(std::move(call)) {}

    void run(DatabaseWorker& worker) override {
        Db* db = worker.connection();
        if (!db) {
            const std::exception_ptr error = worker.openError();
            call_->fail(error);
            owner_->noteStorage(openFaultOf(error), false);
            owner_->deliver({{}, {call_->waiter}});
        } else if (call_->batched) {
            runBatch(worker, *db);
        } else {
            const std::exception_ptr error = call_->invoke(*db);
            TableSet changes = db->takeCommittedChanges();
            owner_->noteStorage(storageFaultOf(error), !changes.empty());
            owner_->deliver({std::move(changes), {call_->waiter}});
        }
    }

    void cancel() override {
        call_->fail(closedError());
        owner_->deliver({{}, {call_->waiter}});
    }

    bool joinsBatch() const override { return call_->batched; }

private:
    // Each member's transaction is a savepoint of the shared one (Db nests them), so a member
    // that throws is undone alone. Nobody is answered before the commit: a member's result may
    // rest on rows an earlier member wrote, so when the shared transaction does not commit,
    // every member gets its error, whatever it returned. Members are never run twice (their
    // closures may have moved their captures away), so after SQLite ended the transaction by
    // itself the batch closes at once and the transactions still queued wait for the next one.
    void runBatch(DatabaseWorker& worker, Db& db) {
        std::vector<std::unique_ptr<DatabaseJob>> joined;
        std::vector<detail::CallBase*> members{call_.get()};
        std::exception_ptr fault;  // the first failure of the storage itself, if any
        const auto closesAt = std::chrono::steady_clock::now() +
                              std::chrono::microseconds(owner_->batchTimeLimitUs_.load());
        try {
            db.transaction([&](Db& shared) {
                runMember(*call_, shared, fault);
                while (static_cast<int>(members.size()) < AppDatabase::kBatchMaxTransactions &&
                       !shared.transactionLost() && std::chrono::steady_clock::now() < closesAt) {
                    std::unique_ptr<DatabaseJob> next = worker.takeBatchMember();
                    if (!next) break;
                    // Only a CallJob joins a batch.
                    detail::CallBase& member = *static_cast<CallJob&>(*next).call_;
                    members.push_back(&member);
                    joined.push_back(std::move(next));
                    runMember(member, shared, fault);
                }
            });
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            for (detail::CallBase* member : members)
                member->fail(error);
            if (storageFaultOf(error)) fault = error;
        }
        Finished finished{db.takeCommittedChanges(), {}};
        owner_->noteStorage(storageFaultOf(fault), !finished.changes.empty());
        finished.waiters.reserve(members.size());
        for (const detail::CallBase* member : members)
            finished.waiters.push_back(member->waiter);
        owner_->deliver(std::move(finished));
    }

    static void runMember(detail::CallBase& member, Db& shared, std::exception_ptr& fault) {
        const std::exception_ptr error = member.invoke(shared);
        if (!error) return;
        if (!fault && storageFaultOf(error)) fault = error;
        // Its writes could not be undone: the shared transaction cannot commit without them.
        if (undoFailed(error)) std::rethrow_exception(error);
    }

    using Finished = AppDatabase::Finished;
    AppDatabase* owner_;
    std::unique_ptr<detail::CallBase> call_;
};

class CloseJob final : public DatabaseJob {
public:
    explicit CloseJob(AppDatabase* owner) : owner_(owner) {}

    void run(DatabaseWorker& worker) override {
        worker.closeConnection();
        owner_->deliver({.closed = true});
    }

    void cancel() override { owner_->deliver({.closed = true}); }

private:
    AppDatabase* owner_;
};

namespace {
// On the worker: opens the file there and tells the reader which file it opened, or why it
// has none.
class WriterOpenedJob final : public DatabaseJob {
public:
    explicit WriterOpenedJob(std::promise<std::string> opened) : opened_(std::move(opened)) {}

    void run(DatabaseWorker& worker) override {
        if (const Db* db = worker.connection()) {
            opened_.set_value(db->path());
        } else {
            const std::exception_ptr error = worker.openError();
            opened_.set_exception(error ? error : closedError());
        }
    }

    void cancel() override { opened_.set_exception(closedError()); }

private:
    std::promise<std::string> opened_;
};
}  // namespace

AppDatabase::AppDatabase(QObject* parent)
    : AppDatabase(&AppDatabase::defaultPath, appSchemaHooks(), parent) {}

AppDatabase::AppDatabase(PathResolver path, SchemaHooks hooks, QObject* parent)
    : QObject(parent), path_(std::move(path)), hooks_(std::move(hooks)),
      finished_(std::make_unique<FinishedQueue>()) {}

AppDatabase::~AppDatabase() {
    if (!worker_) return;     // never opened, or closed
    state_ = State::Closing;  // callers resumed from here on get "Database is closed" at once
    // The worker first: a reader still waiting for the file to open learns it never will.
    for (std::unique_ptr<DatabaseJob>& job : worker_->stop())
        job->cancel();
    if (reader_) {
        for (std::unique_ptr<DatabaseJob>& job : reader_->stop())
            job->cancel();
    }
    resumeFinished();
    if (state_ != State::Closed) finishClose();
}

std::optional<std::string> AppDatabase::storageFault() const {
    std::lock_guard lock(storageMutex_);
    return storageFault_;
}

void AppDatabase::noteStorage(std::optional<std::string> fault, bool wrote) {
    if (!fault && !wrote) return;  // a refusal, or a read: says nothing new of the storage
    std::optional<std::string> before;
    {
        std::lock_guard lock(storageMutex_);
        if (storageFault_ == fault) return;
        before = std::exchange(storageFault_, fault);
    }
    // Once per episode: a terminal retrying its writes against a full disk must not fill the
    // log (and the disk) with one line per refusal.
    const bool fullNow = fault && *fault == kStorageFull;
    const bool fullBefore = before && *before == kStorageFull;
    if (fullNow && !fullBefore) {
        kAppDatabaseLog.warning(
            "The disk is full: writes are refused (507 \"storage full\") until there is "
            "room again; nothing stored before is lost");
    } else if (fullBefore && !fault) {
        kAppDatabaseLog.info("The disk has room again: writes are stored");
    } else if (before && !fault) {
        kAppDatabaseLog.info("The database stores again after: " + *before);
    }
}

std::string AppDatabase::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString() +
           "/kelmor_pos.db";
}

void AppDatabase::startWorker() {
    worker_ = std::make_unique<DatabaseWorker>(
        [path = path_, hooks = hooks_] { return openDatabase(path, hooks); });
    worker_->start();
    state_ = State::Running;
}

void AppDatabase::startReader() {
    std::promise<std::string> writerOpened;
    std::shared_future<std::string> opened = writerOpened.get_future().share();
    worker_->enqueue(std::make_unique<WriterOpenedJob>(std::move(writerOpened)));
    reader_ = std::make_unique<DatabaseWorker>([opened] { return openReader(opened); },
                                               DatabaseWorker::Role::reader);
    reader_->start();
}

bool AppDatabase::submit(std::unique_ptr<detail::CallBase> call, bool toReader) {
    requireThread(onEventLoopThread(), "AppDatabase",
                  "work is handed to the database from the event loop's thread");
    if (isClosed()) {
        call->fail(closedError());
        return false;  // resume at once with the error
    }
    if (state_ == State::Idle) startWorker();
    if (toReader && !reader_) startReader();
    (toReader ? reader_ : worker_)->enqueue(std::make_unique<CallJob>(this, std::move(call)));
    return true;
}

void AppDatabase::deliver(Finished finished) {
    bool first = false;
    {
        std::lock_guard lock(finished_->mutex);
        first = finished_->entries.empty();
        finished_->entries.push_back(std::move(finished));
    }
    // One wake-up carries everything finished until the event loop takes it.
    if (first)
        QMetaObject::invokeMethod(
            this, [this] { resumeFinished(); }, Qt::QueuedConnection);
}

void AppDatabase::resumeFinished() {
    std::vector<Finished> finished;
    {
        std::lock_guard lock(finished_->mutex);
        finished.swap(finished_->entries);
    }
    // A resumed caller may destroy the database; the rest are still answered.
    const QPointer<AppDatabase> self(this);
    for (Finished& done : finished) {
        if (done.closed) {
            if (self && --closesPending_ == 0) finishClose();
            continue;
        }
        if (self && !done.changes.empty()) emit tablesChanged(done.changes);
        for (std::coroutine_handle<> waiter : done.waiters)
            waiter.resume();
    }
}

QCoro::Task<void> AppDatabase::wipeAllData() {
    return run([](Db& db) { ::kelmor::db::wipeAllData(db); });
}

QCoro::Task<void> AppDatabase::wipeBranchScopedData() {
    return run([](Db& db) { ::kelmor::db::wipeBranchScopedData(db); });
}

QCoro::Task<void> AppDatabase::close() {
    if (state_ == State::Idle) {
        state_ = State::Closed;  // never opened: no file is created
        emit closed();
        co_return;
    }
    if (state_ == State::Closed) co_return;
    if (state_ == State::Running) {
        state_ = State::Closing;
        closesPending_ = reader_ ? 2 : 1;
        worker_->enqueue(std::make_unique<CloseJob>(this));
        // A read not started yet is of no use to anyone now: answered at once.
        if (reader_) reader_->enqueueNext(std::make_unique<CloseJob>(this));
    }

    struct CloseAwaiter {
        AppDatabase* db;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { db->closeWaiters_.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    co_await CloseAwaiter{this};
}

void AppDatabase::finishClose() {
    // Both threads end right after their close jobs: no real wait.
    for (std::unique_ptr<DatabaseWorker>* thread : {&worker_, &reader_}) {
        if (*thread) {
            (*thread)->wait();
            thread->reset();
        }
    }
    state_ = State::Closed;
    kAppDatabaseLog.info("Closed the database");
    emit closed();
    for (std::coroutine_handle<> waiter : std::exchange(closeWaiters_, {}))
        waiter.resume();
}

QMetaObject::Connection AppDatabase::watch(std::vector<std::string> tables, const QObject* context,
                                           std::function<void()> onChange) {
    return connect(
        this, &AppDatabase::tablesChanged, context,
        [tables = std::move(tables), onChange = std::move(onChange)](const TableSet& changed) {
            for (const auto& table : tables) {
                if (changed.count(table)) {
                    onChange();
                    return;
                }
            }
        });
}

}  // namespace kelmor::db
