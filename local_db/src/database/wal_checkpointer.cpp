#include "local_db/src/database/wal_checkpointer.h"

#include "core/utils/logger.h"

#include <pthread.h>
#include <sqlite3.h>

namespace kelmor::db {

namespace {
const Logger kLog{"database"};

// SQLite's own, given back to the writer when the thread ends.
constexpr int kSqliteDefaultAutocheckpoint = 1000;

// Passive: it copies what no reader still needs and never waits for a writer. Returns the
// pages of the log now in the file, or -1 when it did not run.
int passiveCheckpoint(sqlite3* connection, const char* schema, bool* failed = nullptr) {
    int log = 0;
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (failed) *failed = rc != SQLITE_OK && rc != SQLITE_BUSY;
    return rc == SQLITE_OK ? copied : -1;
}
}  // namespace

WalCheckpointer::WalCheckpointer(sqlite3* writer, std::string path, Limits limits)
    : writer_(writer), path_(std::move(path)), limits_(limits) {
    // Replaces the automatic checkpoint, which is itself a WAL hook.
    sqlite3_wal_hook(writer_, &WalCheckpointer::onCommit, this);
    thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    sqlite3_wal_autocheckpoint(writer_, kSqliteDefaultAutocheckpoint);
}

std::uint64_t WalCheckpointer::threadCheckpoints() const {
    std::lock_guard lock(mutex_);
    return threadRuns_;
}

int WalCheckpointer::onCommit(void* self, sqlite3*, const char* schema, int pages) {
    static_cast<WalCheckpointer*>(self)->afterCommit(schema, pages);
    return SQLITE_OK;
}

// On the writer's thread, after each commit, with the log's length in pages; no transaction
// is open, so a checkpoint here is one the writer runs between two of its transactions.
void WalCheckpointer::afterCommit(const char* schema, int pages) {
    if (pages < lastPages_) ++logs_;  // the log started again from its beginning
    lastPages_ = pages;
    if (pages < limits_.threshold) return;
    {
        std::unique_lock lock(mutex_);
        if (pages >= limits_.writerLimit) {
            // The thread cannot keep up: once its copy is over, the rest is ours.
            wanted_ = false;
            idle_.wait(lock, [this] { return !running_; });
        } else if (running_ || wanted_) {
            return;  // its copy is under way; it is asked again after it
        } else if (!failed_ && !(pages >= limits_.restartAt && doneLog_ == logs_ &&
                                 pages - doneCopied_ <= limits_.writerTail)) {
            wanted_ = true;
            doneLog_ = logs_;  // what its copy will be about
            doneCopied_ = 0;
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    // What is left is short (or nobody else can copy it): copy it now, so that the next
    // transaction starts the log again.
    passiveCheckpoint(writer_, schema);
    ++writerRuns_;
}

void WalCheckpointer::run() {
    pthread_setname_np(pthread_self(), "kelmor-wal");
    sqlite3* own = nullptr;
    // No CREATE: the writer made the file; a path that is gone must not become a new one.
    const int rc =
        sqlite3_open_v2(path_.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        kLog.warning("The checkpoint thread cannot open " + path_ + " (" +
                     (own ? sqlite3_errmsg(own) : sqlite3_errstr(rc)) +
                     "); the writing connection checkpoints by itself");
        sqlite3_close_v2(own);
        std::lock_guard lock(mutex_);
        failed_ = true;
        return;
    }
    // Left at SQLite's default synchronous level: a checkpoint then syncs the log before it
    // copies and the file after, as the writer's own would.
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) break;
        wanted_ = false;
        running_ = true;
        lock.unlock();
        bool failed = false;
        const int copied = passiveCheckpoint(own, "main", &failed);
        if (failed && !warned_) {
            kLog.warning("A checkpoint of " + path_ + " failed: " + sqlite3_errmsg(own));
        }
        warned_ = failed;
        lock.lock();
        running_ = false;
        if (copied >= 0) doneCopied_ = copied;
        ++threadRuns_;
        idle_.notify_all();
    }
    lock.unlock();
    sqlite3_close_v2(own);
}

}  // namespace kelmor::db
