// Copies the write-ahead log back into the database file on a thread of its own, so that the
// connection that writes does not pay for it inside its commits: a checkpoint reads the log,
// writes every page it holds and syncs both files, which made the commit that happened to
// cross the log's threshold many times slower than its neighbours.
//
// The log only starts again from its beginning when a write transaction begins after every
// frame in it was copied. Under steady writes the thread never gets there on its own (new
// frames arrive while it copies), so once the log is long the writer waits for the copy under
// way and copies the rest itself between two transactions: a pause now and then instead of a
// log that grows without end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace kelmor::db {

class WalCheckpointer {
public:
    struct Limits {
        // The log's length, in pages, past which the thread copies it back: larger than
        // SQLite's own 1000, because a page written again before the copy is copied once.
        int threshold = 4096;
        // From this length on, the writer waits for the thread's copy under way and copies
        // what is left itself, so that the log starts again. It costs the writer a sync of both
        // files, so it is done seldom; between two busy spells the log starts again without it,
        // as the thread then copies everything.
        int restartAt = 131072;
    };

    // Takes over the checkpoints of `writer`, a connection in WAL mode on `path`, after
    // copying back and emptying the log a previous run left; the thread gets a connection of
    // its own to the same file, opened here. Constructed and destroyed on the writer's
    // thread, before the writer is closed.
    WalCheckpointer(sqlite3* writer, std::string path, Limits limits);
    WalCheckpointer(sqlite3* writer, std::string path)
        : WalCheckpointer(writer, std::move(path), Limits{}) {}
    // Ends the thread and gives the writer back SQLite's own automatic checkpoint.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Copies the thread has finished.
    std::uint64_t threadCheckpoints() const;
    // A copy is asked for or under way.
    bool copying() const;
    // Times the writer copied what was left itself.
    std::uint64_t writerCheckpoints() const { return writerRuns_; }

private:
    void copyLeftLog();
    static int onCommit(void* self, sqlite3* writer, const char* schema, int pages);
    void afterCommit(const char* schema, int pages);
    sqlite3* openOwnConnection();
    void run(sqlite3* own);

    sqlite3* writer_;
    std::string path_;
    Limits limits_;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // the thread: asked, or stopping
    std::condition_variable idle_;  // the writer: the thread finished a copy
    bool wanted_ = false;           // guarded by mutex_
    bool running_ = false;          // guarded by mutex_
    bool stopping_ = false;         // guarded by mutex_
    bool failed_ = false;           // the thread has no connection (set before the hook)
    std::uint64_t threadRuns_ = 0;  // guarded by mutex_

    std::atomic<std::uint64_t> writerRuns_{0};
    bool warned_ = false;  // the thread's: one warning per run of failures
};

}  // namespace kelmor::db
