#include "local_db/src/database/database_worker.h"

#include "core/utils/thread_checks.h"

#include "local_db/src/sqlite/database_error.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

DatabaseWorker::DatabaseWorker(Opener opener) : opener_(std::move(opener)) {
    setObjectName("kelmor-database");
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

DatabaseWorker::Queue DatabaseWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    wait();
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

Db* DatabaseWorker::connection() {
    if (closed_) return nullptr;
    if (!openTried_) {
        openTried_ = true;
        try {
            db_ = opener_();
        } catch (...) {
            openError_ = std::current_exception();
        }
    }
    return db_.get();
}

std::exception_ptr DatabaseWorker::openError() const {
    if (closed_) return std::make_exception_ptr(DatabaseError("Database is closed"));
    return openError_;
}

void DatabaseWorker::closeConnection() {
    db_.reset();
    closed_ = true;
    std::lock_guard lock(mutex_);
    finishing_ = true;
}

std::unique_ptr<DatabaseJob> DatabaseWorker::takeBatchMember() {
    std::lock_guard lock(mutex_);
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
        job->run(*this);
    }
    db_.reset();
}

}  // namespace kelmor::db
