// The dedicated thread that owns the SQLite connection: it opens the connection when the first
// job arrives and then runs the queued jobs one at a time, in the order they were queued.
#pragma once

#include <QThread>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace kelmor::db {

class Db;
class DatabaseWorker;

class DatabaseJob {
public:
    virtual ~DatabaseJob() = default;
    virtual void run(DatabaseWorker& worker) = 0;
};

class DatabaseWorker : public QThread {
public:
    using Opener = std::function<std::unique_ptr<Db>()>;

    explicit DatabaseWorker(Opener opener);
    ~DatabaseWorker() override;  // runs the jobs still queued, closes the connection, joins

    void enqueue(std::unique_ptr<DatabaseJob> job);

    // For jobs, on the worker. The open connection (opening it on first use), or null when
    // opening failed; openError() then holds what opening raised, for this and every later job.
    Db* connection();
    std::exception_ptr openError() const;
    // Closes the connection; jobs still queued fail with "Database is closed" and the thread
    // ends when the queue is empty.
    void closeConnection();

protected:
    void run() override;

private:
    Opener opener_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<DatabaseJob>> queue_;
    bool finishing_ = false;  // guarded by mutex_
    // Worker-side state.
    bool openTried_ = false;
    bool closed_ = false;
    std::unique_ptr<Db> db_;
    std::exception_ptr openError_;
};

}  // namespace kelmor::db
