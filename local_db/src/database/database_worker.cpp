#include "local_db/src/database/database_worker.h"

#include "core/utils/thread_checks.h"

#include "local_db/src/sqlite/database_error.h"
#include "local_db/src/sqlite/db.h"

namespace kelmor::db {

DatabaseWorker::DatabaseWorker(Opener opener) : opener_(std::move(opener)) {
    setObjectName("kelmor-database");
}

DatabaseWorker::~DatabaseWorker() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_all();
    wait();
}

void DatabaseWorker::enqueue(std::unique_ptr<DatabaseJob> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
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

void DatabaseWorker::run() {
    for (;;) {
        std::unique_ptr<DatabaseJob> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
            if (queue_.empty()) break;  // finishing, and every queued job has run
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        assertOnWorker();
        job->run(*this);
    }
    db_.reset();
}

}  // namespace kelmor::db
