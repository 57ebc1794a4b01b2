#include "local_db/src/database/app_database.h"

#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "local_db/src/database/data_wipe.h"
#include "local_db/src/database/database_worker.h"
#include "local_db/src/sqlite/database_error.h"

#include <QStandardPaths>

namespace kelmor::db {

namespace {
const Logger kLog{"app_database"};

// Set on every opening; they are per-connection settings.
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA busy_timeout = 5000;",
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
                kLog.warning("The database file has no schema and this build cannot create it");
            }
        } else if (stored < kSchemaVersion) {
            if (hooks.upgrade) {
                hooks.upgrade(*db, stored);
                migrated = true;
            } else {
                kLog.warning("The database file has schema version " + std::to_string(stored) +
                             " and this build cannot upgrade it");
            }
        }
        for (const char* pragma : kPragmas)
            db->execute(pragma);
        if (migrated && db->userVersion() != kSchemaVersion) db->setUserVersion(kSchemaVersion);
        db->takeCommittedChanges();  // the schema steps' writes are nobody's news
        kLog.info("Opened the database " + path + " at schema version " +
                  std::to_string(db->userVersion()));
        return db;
    } catch (const std::exception& e) {
        kLog.severe("Opening the database " + path + " failed", e.what());
        throw;
    }
}
}  // namespace

// Runs one submitted closure on the worker and hands it back to the event loop.
class CallJob final : public DatabaseJob {
public:
    CallJob(AppDatabase* owner, std::unique_ptr<detail::CallBase> call)
        : owner_(owner), call_(std::move(call)) {}

    void run(DatabaseWorker& worker) override {
        Db* db = worker.connection();
        call_->invoke(db, db ? nullptr : worker.openError());
        TableSet changes = db ? db->takeCommittedChanges() : TableSet{};
        owner_->deliver(call_->waiter, std::move(changes));
    }

private:
    AppDatabase* owner_;
    std::unique_ptr<detail::CallBase> call_;
};

class CloseJob final : public DatabaseJob {
public:
    CloseJob(AppDatabase* owner, std::coroutine_handle<> waiter) : owner_(owner), waiter_(waiter) {}

    void run(DatabaseWorker& worker) override {
        worker.closeConnection();
        owner_->deliver(waiter_, {});
    }

private:
    AppDatabase* owner_;
    std::coroutine_handle<> waiter_;
};

AppDatabase::AppDatabase(QObject* parent)
    : AppDatabase(&AppDatabase::defaultPath, appSchemaHooks(), parent) {}

AppDatabase::AppDatabase(PathResolver path, SchemaHooks hooks, QObject* parent)
    : QObject(parent), path_(std::move(path)), hooks_(std::move(hooks)) {}

AppDatabase::~AppDatabase() {
    // The worker's destructor runs what is still queued and closes the connection; the
    // callers' continuations are dropped with this object.
    worker_.reset();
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

bool AppDatabase::submit(std::unique_ptr<detail::CallBase> call) {
    assertOnEventLoop();
    if (isClosed()) {
        call->invoke(nullptr, std::make_exception_ptr(DatabaseError("Database is closed")));
        return false;  // resume at once with the error
    }
    if (state_ == State::Idle) startWorker();
    worker_->enqueue(std::make_unique<CallJob>(this, std::move(call)));
    return true;
}

void AppDatabase::deliver(std::coroutine_handle<> waiter, TableSet changes) {
    QMetaObject::invokeMethod(
        this,
        [this, waiter, changes = std::move(changes)] {
            if (!changes.empty()) emit tablesChanged(changes);
            waiter.resume();
        },
        Qt::QueuedConnection);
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
    if (state_ != State::Running) co_return;
    state_ = State::Closing;

    struct CloseAwaiter {
        AppDatabase* db;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) {
            db->worker_->enqueue(std::make_unique<CloseJob>(db, waiter));
        }
        void await_resume() const noexcept {}
    };
    co_await CloseAwaiter{this};
    worker_->wait();  // the thread ends right after the close job: no real wait
    worker_.reset();
    state_ = State::Closed;
    kLog.info("Closed the database");
    emit closed();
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
