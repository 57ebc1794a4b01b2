// A dedicated thread that owns one SQLite connection: it opens the connection when the first
// job arrives and then runs the queued jobs one at a time, in the order they were queued. The
// database has two: the writer, whose connection writes and checkpoints the log, and the
// reader, whose read-only connection serves the long reads.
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
class WalCheckpointer;

class DatabaseJob {
public:
    virtual ~DatabaseJob() = default;
    virtual void run(DatabaseWorker& worker) = 0;
    // The job will never run: the database went away first. Called after the thread ended.
    virtual void cancel() = 0;
    // A job that may share one transaction with the jobs queued right behind it.
    virtual bool joinsBatch() const { return false; }
};

class DatabaseWorker : public QThread {
public:
    using Opener = std::function<std::unique_ptr<Db>()>;
    using Queue = std::deque<std::unique_ptr<DatabaseJob>>;

    enum class Role { writer, reader };

    // Only the writer checkpoints the log.
    explicit DatabaseWorker(Opener opener, Role role = Role::writer);
    ~DatabaseWorker() override;  // stops (see stop()); jobs still queued are dropped

    void enqueue(std::unique_ptr<DatabaseJob> job);
    // Queues the job ahead of every job not yet started.
    void enqueueNext(std::unique_ptr<DatabaseJob> job);

    // Lets the running job finish, ends the thread (closing the connection) and hands back the
    // jobs that never started, in queue order.
    Queue stop();

    // For jobs, on the worker. The open connection (opening it on first use), or null when
    // opening failed; openError() then holds what opening raised, for this and every later job.
    Db* connection();
    std::exception_ptr openError() const;
    // Closes the connection; jobs still queued fail with "Database is closed" and the thread
    // ends when the queue is empty.
    void closeConnection();
    // The next queued job if it joins a batch, taken off the queue; null when the next job does
    // not (or nothing is queued, or the worker is stopping), so a batch never passes over a job
    // queued before the ones it takes.
    std::unique_ptr<DatabaseJob> takeBatchMember();

protected:
    void run() override;

private:
    void startCheckpoints();
    void closeDb();

    Opener opener_;
    const Role role_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Queue queue_;             // guarded by mutex_
    bool finishing_ = false;  // guarded by mutex_: end once the queue is empty
    bool stopping_ = false;   // guarded by mutex_: end after the running job
    // Worker-side state.
    bool openTried_ = false;
    bool closed_ = false;
    std::unique_ptr<Db> db_;
    std::unique_ptr<WalCheckpointer> checkpointer_;  // ended before db_ is closed
    std::exception_ptr openError_;
};

}  // namespace kelmor::db
