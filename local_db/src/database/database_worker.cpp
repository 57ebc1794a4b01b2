/*
 * Runs queued jobs on a thread of its own; a job calls back into the worker for the connection,
 * for further batch members or to close. The queue and the two ending flags are shared between
 * threads under the mutex, while the connection state is used on the worker thread and has no
 * lock. stop() ends the loop with jobs left over, whereas closeConnection() lets it drain them
 * first.
 */
#include "local_db/src/database/database_worker.h"

#include "local_db/src/database/wal_checkpointer.h"

#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"

#include "local_db/src/sqlite/database_error.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

namespace {
const Logger kWorkerLog{"database"};

bool inWalMode(Db& db) {
    Statement mode = db.query("PRAGMA journal_mode");
    return mode.step() && mode.textAt(0) == "wal";
}
}  // namespace

DatabaseWorker::DatabaseWorker(Opener opener, Role role) : opener_(std::move(opener)), role_(role) {
    setObjectName(role == Role::writer ? "kelmor-database" : "kelmor-db-reader");
}

DatabaseWorker::~DatabaseWorker() {
    stop();
}

void DatabaseWorker::enqueue(std::unique_ptr<DatabaseJob> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void DatabaseWorker::enqueueNext(std::unique_ptr<DatabaseJob> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_front(std::move(job));
    }
    wake_.notify_one();
}

DatabaseWorker::Queue DatabaseWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The mutex is free during the wait, since run() needs it to see the flag; holding it here
    // would deadlock.
    wait();
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

Db* DatabaseWorker::connection() {
    if (closed_) return nullptr;
    if (!openTried_) {
        // Set before the attempt, so later jobs do not retry a failed opening.
        openTried_ = true;
        try {
            db_ = opener_();
        } catch (...) {
            openError_ = std::current_exception();
        }
        startCheckpoints();
    }
    return db_.get();
}

std::exception_ptr DatabaseWorker::openError() const {
    if (closed_) return std::make_exception_ptr(DatabaseError("Database is closed"));
    return openError_;
}

void DatabaseWorker::startCheckpoints() {
    if (!db_ || role_ != Role::writer) return;
    try {
        if (inWalMode(*db_))
            checkpointer_ = std::make_unique<WalCheckpointer>(db_->handle(), db_->path());
    } catch (const std::exception& e) {
        // SQLite's own checkpoints, inside the commits, still keep the log short.
        kWorkerLog.warning(std::string("Checkpoints stay on the writing thread: ") + e.what());
    }
}

void DatabaseWorker::closeDb() {
    checkpointer_.reset();
    db_.reset();
}

void DatabaseWorker::closeConnection() {
    closeDb();
    closed_ = true;
    // No notify is needed: the caller is a job on this thread, and run() tests the flag before it
    // waits again.
    std::lock_guard lock(mutex_);
    finishing_ = true;
}

std::unique_ptr<DatabaseJob> DatabaseWorker::takeBatchMember() {
    std::lock_guard lock(mutex_);
    // With two joining jobs, a plain one and another joining one queued, two calls take the first
    // two and the next gives null.
    if (stopping_ || queue_.empty() || !queue_.front()->joinsBatch()) return nullptr;
    std::unique_ptr<DatabaseJob> job = std::move(queue_.front());
    queue_.pop_front();
    return job;
}

void DatabaseWorker::run() {
    for (;;) {
        std::unique_ptr<DatabaseJob> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || finishing_ || !queue_.empty(); });
            if (stopping_ || queue_.empty()) break;  // stopped, or finishing with nothing left
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        assertOnWorker();
        // Runs unlocked, so other threads can enqueue meanwhile and the job can call
        // takeBatchMember(), which locks the mutex itself.
        job->run(*this);
    }
    closeDb();
}

}  // namespace kelmor::db
