/*
 * Runs SQL on one SQLite connection bound to the thread that constructed it, reuses prepared
 * statements, nests transactions and tracks which tables they write. Preparing a text records its
 * tables through the authorizer; noteWrites adds them to the innermost level's set, a commit
 * passes that set one level out, a rollback drops it, and takeCommittedChanges hands over what
 * reached the outside. depth_ and pending_ move together, pending_ holding one set more than there
 * are open levels. Stamps separately order writes and rollbacks, so a reader can tell whether a
 * table may have changed.
 */
#include "local_db/src/sqlite/db.h"

#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "local_db/src/sqlite/coalescing_vfs.h"
#include "local_db/src/sqlite/database_error.h"
#include "local_db/src/sqlite/database_file.h"
#include "local_db/src/sqlite/prepared_entry_p.h"

#include <QtGlobal>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kelmor::db {

namespace {
const Logger kDbLog{"database"};

// Enough for every statement text the data-access objects use in a busy hour; the least
// recently used one not in use is finalized when a new text needs room.
constexpr std::size_t kStatementCacheSize = 128;

std::string savepointName(int level) {
    return "sp" + std::to_string(level);
}

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// One counter serves the whole process, so stamps of different connections never coincide. The
// first is 1, which leaves 0 free to mean "never written" in changeStamp.
std::uint64_t freshStamp() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

bool onlyWhitespace(const char* text) {
    for (; *text; ++text) {
        if (*text != ' ' && *text != '\n' && *text != '\t' && *text != '\r') return false;
    }
    return true;
}
}  // namespace

sqlite3* Db::openHandle(const std::string& path, int flags) {
    sqlite3* handle = nullptr;
    // NOMUTEX drops SQLite's own locking of the connection, which is why assertWorkerThread
    // matters. A null VFS name selects SQLite's default one.
    const int rc =
        sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, coalescingVfsName());
    if (rc != SQLITE_OK) {
        const std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        // A failed open usually still yields a handle that has to be closed, and its message must
        // be copied before that. Closing a null handle does nothing.
        sqlite3_close_v2(handle);
        throw DatabaseError("Cannot open database file " + path + ": " + message);
    }
    sqlite3_extended_result_codes(handle, 1);
    return handle;
}

std::unique_ptr<Db> Db::open(const std::string& path) {
    prepareDatabaseFile(path);
    sqlite3* handle = openHandle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    return std::unique_ptr<Db>(new Db(handle, path, false));
}

std::unique_ptr<Db> Db::openReadOnly(const std::string& path) {
    sqlite3* handle = openHandle(path, SQLITE_OPEN_READONLY);
    return std::unique_ptr<Db>(new Db(handle, path, true));
}

Db::Db(sqlite3* handle, std::string path, bool readOnly)
    : handle_(handle), path_(std::move(path)), owner_(std::this_thread::get_id()),
      readOnly_(readOnly), openedStamp_(freshStamp()) {
    sqlite3_set_authorizer(handle_, &Db::authorize, this);
}

Db::~Db() {
    // Statements go before the connection: sqlite3_close_v2 would otherwise keep it alive until
    // the last of them is finalized.
    for (auto& [sql, entry] : cache_)
        sqlite3_finalize(entry->stmt);
    cache_.clear();
    sqlite3_close_v2(handle_);
}

void Db::assertWorkerThread() const {
    requireThread(std::this_thread::get_id() == owner_, "Db",
                  "the connection is used only on the database worker thread");
}

// Learns, while a text is prepared, which tables running it writes. Unlike the update hook
// this also sees a DELETE without WHERE (SQLite empties the table without visiting rows).
int Db::authorize(void* self, int action, const char* table, const char*, const char*,
                  const char*) {
    auto* db = static_cast<Db*>(self);
    // SQLite may also call this when it prepares a statement again by itself, after a schema
    // change for instance. preparing_ is null then, and the entry keeps the list it already has.
    if (!db->preparing_ || !table) return SQLITE_OK;
    if (action != SQLITE_INSERT && action != SQLITE_UPDATE && action != SQLITE_DELETE) {
        return SQLITE_OK;
    }
    // SQLite's internal tables are left out; a CREATE TABLE, for example, inserts into the schema
    // table.
    if (std::strncmp(table, "sqlite_", 7) == 0) return SQLITE_OK;
    auto& writes = *db->preparing_;
    if (std::find(writes.begin(), writes.end(), table) == writes.end()) writes.emplace_back(table);
    return SQLITE_OK;
}

// Hands out the cached statement for this exact text if it is free, and otherwise compiles a new
// one. The new one is cached unless the text already has an entry, which must then be in use.
Statement Db::prepare(std::string_view sql) {
    assertWorkerThread();
    const std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end() && !it->second->inUse) {
        it->second->inUse = true;
        it->second->lastUse = ++useClock_;
        return Statement(this, it->second.get(), false);
    }

    auto entry = std::make_unique<PreparedEntry>();
    const char* tail = nullptr;
    preparing_ = &entry->writes;
    const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &entry->stmt, &tail);
    preparing_ = nullptr;
    if (rc != SQLITE_OK) raise(rc, key);
    if (!entry->stmt) throw DatabaseError("No SQL statement in \"" + key + "\"");
    // The tail is where SQLite stopped reading. "SELECT 1; " leaves one space and passes; "SELECT
    // 1; SELECT 2" leaves a second statement and is refused, as it would silently never run.
    if (tail && static_cast<std::size_t>(tail - sql.data()) < sql.size() &&
        !onlyWhitespace(std::string(tail, sql.data() + sql.size()).c_str())) {
        sqlite3_finalize(entry->stmt);
        throw DatabaseError("More than one SQL statement in \"" + key + "\"");
    }

    if (it != cache_.end()) {
        // The cached copy is in use (a statement run while the same text is being read).
        return Statement(this, entry.release(), true);
    }
    if (cache_.size() >= kStatementCacheSize) {
        auto victim = cache_.end();
        // Picks the free entry with the smallest lastUse. If all 128 are in use there is no
        // victim, and the cache grows past its size rather than finalize a statement somebody is
        // stepping.
        for (auto c = cache_.begin(); c != cache_.end(); ++c) {
            if (!c->second->inUse &&
                (victim == cache_.end() || c->second->lastUse < victim->second->lastUse)) {
                victim = c;
            }
        }
        if (victim != cache_.end()) {
            sqlite3_finalize(victim->second->stmt);
            cache_.erase(victim);
        }
    }
    entry->inUse = true;
    entry->lastUse = ++useClock_;
    // The entry lives on the heap, so this pointer stays good when the map takes over ownership or
    // moves its elements.
    PreparedEntry* raw = entry.get();
    cache_.emplace(key, std::move(entry));
    return Statement(this, raw, false);
}

// Makes a cached statement ready for its next user. The result of the reset is ignored because it
// only repeats the error of the last step; clearing the bindings keeps old values out of the next
// run.
void Db::releaseEntry(PreparedEntry* entry) noexcept {
    sqlite3_reset(entry->stmt);
    sqlite3_clear_bindings(entry->stmt);
    entry->inUse = false;
}

// Compiles and runs one statement at a time, since a later one may need a table that an earlier
// one creates. The copy supplies the terminating zero that the loop and the length of -1 rely on.
// When a statement fails, those before it have already run.
void Db::executeScript(std::string_view sql) {
    assertWorkerThread();
    const std::string text(sql);
    const char* next = text.c_str();
    while (*next) {
        auto entry = std::make_unique<PreparedEntry>();
        const char* tail = nullptr;
        preparing_ = &entry->writes;
        const int rc = sqlite3_prepare_v2(handle_, next, -1, &entry->stmt, &tail);
        preparing_ = nullptr;
        if (rc != SQLITE_OK) raise(rc, next);
        next = tail;
        if (!entry->stmt) continue;  // whitespace or a comment
        Statement st(this, entry.release(), true);
        st.execute();
    }
}

void Db::begin() {
    // A write transaction takes the write lock at once, so that it never fails half-way for a
    // writer that started after it; a read-only one only reads, from one snapshot.
    if (depth_ == 0) {
        execute(readOnly_ ? "BEGIN" : "BEGIN IMMEDIATE");
    } else {
        // Level 1 is the real transaction, so the first nested level, entered at depth 1, is the
        // savepoint sp2.
        execute("SAVEPOINT " + savepointName(depth_ + 1));
    }
    // Counted only after the statement succeeded: a BEGIN that throws leaves depth_ and pending_
    // as they were.
    ++depth_;
    pending_.emplace_back();
}

// Ends the innermost level. At depth 2 it releases sp2 and merges that level's tables into level
// 1's set; at depth 1 they reach the front set, which statementFinished then publishes. If the
// COMMIT throws, the level stays open and can still be rolled back.
void Db::commit() {
    execute(depth_ == 1 ? std::string("COMMIT") : "RELEASE " + savepointName(depth_));
    TableSet written = std::move(pending_.back());
    pending_.pop_back();
    --depth_;
    pending_.back().merge(written);
    statementFinished();
}

void Db::rollback(const std::exception_ptr& actionError) {
    const int level = depth_;
    std::string failure;
    try {
        // SQLite ends the whole transaction by itself after some errors (a full disk, an I/O
        // error); there is nothing left to undo then.
        if (!sqlite3_get_autocommit(handle_)) {
            if (level == 1) {
                execute("ROLLBACK");
            } else {
                execute("ROLLBACK TO " + savepointName(level));
                // ROLLBACK TO undoes the savepoint's work but leaves the savepoint itself on
                // SQLite's stack; RELEASE removes it.
                execute("RELEASE " + savepointName(level));
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The level is closed here even when undoing it failed, so that the bookkeeping stays in step
    // with the callers' nesting.
    pending_.pop_back();
    rolledBackStamp_ = freshStamp();
    // The recorded loss outlives inner levels and is forgotten only once the outermost one has
    // ended.
    if (--depth_ == 0) lostCode_ = 0;
    if (!failure.empty()) {
        kDbLog.severe("Rolling back a transaction failed", failure);
        throw RollbackError(messageOf(actionError), failure);
    }
}

bool Db::transactionLost() const {
    // BEGIN turns autocommit off, so autocommit being on inside an open level means SQLite has
    // already ended the transaction.
    return depth_ > 0 && sqlite3_get_autocommit(handle_) != 0;
}

void Db::raise(int rc, std::string sql) {
    // Code and message are read first, as later calls on the connection can overwrite them. Only
    // the first error that loses the transaction is recorded.
    const int extended = sqlite3_extended_errcode(handle_);
    std::string message = sqlite3_errmsg(handle_);
    if (lostCode_ == 0 && transactionLost()) {
        lostCode_ = rc & 0xff;
        lostExtendedCode_ = extended;
        lostMessage_ = message;
        rolledBackStamp_ = freshStamp();
        kDbLog.warning("SQLite rolled back the whole open transaction after an error", message);
    }
    // With extended codes on, rc carries both: 2067 (a UNIQUE constraint) & 0xff gives 19,
    // SQLITE_CONSTRAINT.
    throw SqliteError(rc & 0xff, extended, message, std::move(sql));
}

// Repeats the error that cost the transaction, with the refused text as its SQL. Without a
// recorded error, as after a COMMIT run as plain SQL, it throws a general message.
void Db::refuseInLostTransaction(std::string_view sql) const {
    if (lostCode_ != 0) {
        throw SqliteError(lostCode_, lostExtendedCode_, lostMessage_, std::string(sql));
    }
    throw DatabaseError(
        "The transaction ended before its closure did; nothing of it was committed");
}

// Stamps move at the write, not at the commit, while the set waits in pending_ for the commit.
void Db::noteWrites(const std::vector<std::string>& tables) {
    pending_.back().insert(tables.begin(), tables.end());
    const std::uint64_t stamp = freshStamp();
    for (const std::string& table : tables) {
        if (auto it = writtenStamps_.find(table); it != writtenStamps_.end()) {
            it->second = stamp;
        } else {
            writtenStamps_.emplace(table, stamp);
        }
    }
}

std::uint64_t Db::changeStamp(std::string_view table) const {
    const auto it = writtenStamps_.find(table);
    const std::uint64_t written = it == writtenStamps_.end() ? 0 : it->second;
    // A rollback counts as a change to every table. Opened at 1, written at 5 and rolled back at 7
    // gives 7; a write at 9 then gives 9.
    return std::max({openedStamp_, rolledBackStamp_, written});
}

void Db::statementFinished() {
    // Autocommit is checked besides depth_ because a BEGIN run as plain SQL opens a transaction
    // that depth_ does not count.
    if (depth_ == 0 && !pending_.front().empty() && sqlite3_get_autocommit(handle_)) {
        committed_.merge(pending_.front());
        pending_.front().clear();
    }
}

TableSet Db::takeCommittedChanges() {
    if (depth_ != 0 || !sqlite3_get_autocommit(handle_)) {
        // A closure must not leave a transaction open: the next closure would run inside it.
        kDbLog.severe("A database closure left a transaction open; rolling it back");
        // The bookkeeping is reset first, so the ROLLBACK runs as a statement outside any level.
        // If SQLite has no transaction left, it fails and is only logged.
        depth_ = 0;
        lostCode_ = 0;
        pending_.assign(1, TableSet{});  // its writes are undone: nobody is told of them
        rolledBackStamp_ = freshStamp();
        try {
            execute("ROLLBACK");
        } catch (const std::exception& e) {
            kDbLog.severe("Rolling back the abandoned transaction failed", e.what());
        }
    }
    statementFinished();
    // Leaves an empty set behind, so each committed change is reported once.
    return std::exchange(committed_, {});
}

std::int64_t Db::lastInsertRowid() const {
    return sqlite3_last_insert_rowid(handle_);
}

int Db::changes() const {
    return sqlite3_changes(handle_);
}

int Db::userVersion() {
    Statement st = prepare("PRAGMA user_version");
    st.step();
    return static_cast<int>(st.int64At(0));
}

void Db::setUserVersion(int version) {
    // A pragma takes no parameters; the value is an integer we format ourselves.
    execute("PRAGMA user_version = " + std::to_string(version));
}

}  // namespace kelmor::db
