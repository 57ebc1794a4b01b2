#include "local_db/src/database/wal_checkpointer.h"

#include "core/utils/logger.h"

#include <pthread.h>
#include <sqlite3.h>

namespace kelmor::db {

namespace {
const Logger kCheckpointLog{"database"};

// SQLite's own, given back to the writer when the thread ends.
constexpr int kSqliteDefaultAutocheckpoint = 1000;

// Passive: it copies what no reader still needs and never waits for a writer.
void passiveCheckpoint(sqlite3* connection, const char* schema, bool* failed = nullptr) {
    const int rc =
        sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (failed) *failed = rc != SQLITE_OK && rc != SQLITE_BUSY;
}
}  // namespace

WalCheckpointer::WalCheckpointer(sqlite3* writer, std::string path, Limits limits)
    : writer_(writer), path_(std::move(path)), limits_(limits) {
    copyLeftLog();
    // The thread's connection is opened here, before the first write, not by the thread: its
    // first read holds a snapshot of the log while it runs, and no checkpoint can copy past a
    // snapshot that is held. Made on a thread that had not had its turn yet, that read could
    // pin the log while the writer wrote on, and the log grew far past its bound.
    sqlite3* own = openOwnConnection();
    if (own) {
        thread_ = std::thread([this, own] { run(own); });
    } else {
        failed_ = true;  // nobody else copies: the writer does it all
    }
    // Only once the thread runs: a constructor that throws must leave no hook behind.
    // It replaces the automatic checkpoint, which is itself a WAL hook.
    sqlite3_wal_hook(writer_, &WalCheckpointer::onCommit, this);
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    sqlite3_wal_autocheckpoint(writer_, kSqliteDefaultAutocheckpoint);
}

std::uint64_t WalCheckpointer::threadCheckpoints() const {
    std::lock_guard lock(mutex_);
    return threadRuns_;
}

bool WalCheckpointer::copying() const {
    std::lock_guard lock(mutex_);
    return wanted_ || running_;
}

// A log that a crashed run left is recovered whole, and its copy starts again from its first
// frame: what that run had copied no longer counts. Left to the steady-state copies it would
// only grow, since a run that ends before they catch up adds its frames to the old ones. It
// is copied and emptied here, before the first write, so that every run starts with an empty
// log and a crash never costs the recovery of more than one run's log.
void WalCheckpointer::copyLeftLog() {
    int logged = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(writer_, "main", SQLITE_CHECKPOINT_TRUNCATE, &logged, &copied);
    if (rc != SQLITE_OK) {
        // Another program reading the file: the steady-state copies take it from here.
        kCheckpointLog.warning("The log left in " + path_ + " could not be copied back at start (" +
                               sqlite3_errmsg(writer_) + ")");
    } else if (logged > 0) {
        kCheckpointLog.info("Copied back the " + std::to_string(logged) + " pages of log left in " +
                            path_);
    }
}

int WalCheckpointer::onCommit(void* self, sqlite3*, const char* schema, int pages) {
    static_cast<WalCheckpointer*>(self)->afterCommit(schema, pages);
    return SQLITE_OK;
}

// On the writer's thread, after each commit, with the log's length in pages; no transaction
// is open, so a checkpoint here is one the writer runs between two of its transactions.
void WalCheckpointer::afterCommit(const char* schema, int pages) {
    if (pages < limits_.threshold) return;
    {
        std::unique_lock lock(mutex_);
        if (pages < limits_.restartAt && !failed_) {
            wanted_ = true;  // when a copy is under way, another follows it for this commit
            if (!running_) {
                lock.unlock();
                wake_.notify_one();
            }
            return;
        }
        // Long enough to start again (or nobody else copies): once the copy under way is over,
        // the writer copies what is left, so that its next transaction starts the log again.
        wanted_ = false;
        idle_.wait(lock, [this] { return !running_; });
    }
    passiveCheckpoint(writer_, schema);
    ++writerRuns_;
}

sqlite3* WalCheckpointer::openOwnConnection() {
    sqlite3* own = nullptr;
    // No CREATE: the writer made the file; a path that is gone must not become a new one.
    const int rc =
        sqlite3_open_v2(path_.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        kCheckpointLog.warning("The checkpoint thread cannot open " + path_ + " (" +
                               (own ? sqlite3_errmsg(own) : sqlite3_errstr(rc)) +
                               "); the writing connection checkpoints by itself");
        sqlite3_close_v2(own);
        return nullptr;
    }
    // Its first read may meet a commit changing the log's index and then waits for the write
    // lock to read it again; without a timeout that read fails and the thread never attaches.
    sqlite3_busy_timeout(own, 5000);
    // Left at SQLite's default synchronous level: a checkpoint then syncs the log before it
    // copies and the file after, as the writer's own would. A connection attaches to the log
    // only when it first reads; until then its checkpoints do nothing.
    sqlite3_exec(own, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    return own;
}

// The connection is the thread's alone from here on.
void WalCheckpointer::run(sqlite3* own) {
    pthread_setname_np(pthread_self(), "kelmor-wal");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) break;
        wanted_ = false;
        running_ = true;
        lock.unlock();
        bool failed = false;
        passiveCheckpoint(own, "main", &failed);
        if (failed && !warned_) {
            kCheckpointLog.warning("A checkpoint of " + path_ + " failed: " + sqlite3_errmsg(own));
        }
        warned_ = failed;
        lock.lock();
        running_ = false;
        ++threadRuns_;
        idle_.notify_all();
    }
    lock.unlock();
    sqlite3_close_v2(own);
}

}  // namespace kelmor::db
