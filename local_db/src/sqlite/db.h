// The one SQLite connection, as the closures submitted to AppDatabase receive it. Everything
// here runs synchronously on the database worker thread; data-access methods take a Db&.
#pragma once

#include "local_db/src/sqlite/statement.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;

namespace kelmor::db {

// Names of tables written by committed statements.
using TableSet = std::set<std::string, std::less<>>;

class Db {
public:
    // Opens the file, creating it (and its folder) readable by the owner only when missing.
    // Throws DatabaseError naming the path when it cannot be opened.
    static std::unique_ptr<Db> open(const std::string& path);
    // Opens an existing file for reading only: every write fails, and the outermost
    // transaction is a plain BEGIN, a snapshot of what had committed when it first read.
    static std::unique_ptr<Db> openReadOnly(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // A prepared statement for the SQL text. Statements are cached by text, so preparing the
    // same text again is cheap; one text may be in use more than once at a time.
    Statement prepare(std::string_view sql);

    // Prepares, binds the arguments to ?1, ?2, ... and runs to the end; returns the rows changed.
    template <typename... Args> int execute(std::string_view sql, const Args&... args) {
        Statement st = prepare(sql);
        st.bindAll(1, args...);
        return st.execute();
    }
    // Prepares and binds; the caller steps through the rows.
    template <typename... Args> Statement query(std::string_view sql, const Args&... args) {
        Statement st = prepare(sql);
        st.bindAll(1, args...);
        return st;
    }
    // Runs every statement of a text without parameters (schema scripts).
    void executeScript(std::string_view sql);

    // Runs the action inside a transaction: BEGIN ... COMMIT at the outermost level, a
    // savepoint inside another transaction. If the action throws, its writes are undone and
    // the same exception reaches the caller (a RollbackError when undoing fails as well).
    template <typename F> std::invoke_result_t<F&, Db&> transaction(F&& action) {
        begin();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, Db&>>) {
                action(*this);
                commit();
            } else {
                auto result = action(*this);
                commit();
                return result;
            }
        } catch (...) {
            rollback(std::current_exception());
            throw;
        }
    }
    bool inTransaction() const { return depth_ > 0; }
    // SQLite ended the open transaction by itself (a full disk, an I/O error, no memory, an
    // interrupt) while a closure is still inside it. Until that closure's outermost
    // transaction ends, every statement fails with the error that ended it, so nothing the
    // closure does afterwards can commit on its own.
    bool transactionLost() const;

    std::int64_t lastInsertRowid() const;
    int changes() const;
    int userVersion();
    void setUserVersion(int version);
    const std::string& path() const { return path_; }
    sqlite3* handle() const { return handle_; }

    // A value that moves whenever what `table` holds may have changed through this connection:
    // a statement writing it ran, or a transaction or savepoint was rolled back. Values are
    // drawn from one process-wide counter, so a value remembered from another connection
    // never matches. For caches kept on the worker between closures.
    std::uint64_t changeStamp(std::string_view table) const;

    // The tables written by statements that committed since the last call. Called by the
    // worker after each closure. A transaction the closure left open is rolled back first.
    TableSet takeCommittedChanges();

private:
    friend class Statement;
    Db(sqlite3* handle, std::string path, bool readOnly);
    static sqlite3* openHandle(const std::string& path, int flags);

    void begin();
    void commit();
    void rollback(const std::exception_ptr& actionError);  // rethrows RollbackError on failure
    // Throws the engine's error for rc, first noting whether it ended the open transaction.
    [[noreturn]] void raise(int rc, std::string sql);
    [[noreturn]] void refuseInLostTransaction(std::string_view sql) const;
    void noteWrites(const std::vector<std::string>& tables);
    void statementFinished();
    void releaseEntry(PreparedEntry* entry) noexcept;
    void assertWorkerThread() const;
    static int authorize(void* self, int action, const char* a, const char* b, const char* c,
                         const char* d);

    sqlite3* handle_;
    std::string path_;
    std::thread::id owner_;
    bool readOnly_;
    int depth_ = 0;
    // The error after which SQLite ended the transaction at depth_ > 0 (code 0: none seen).
    int lostCode_ = 0;
    int lostExtendedCode_ = 0;
    std::string lostMessage_;
    // Writes not yet committed: [0] outside any transaction, [n] inside level n.
    std::vector<TableSet> pending_{TableSet{}};
    TableSet committed_;
    std::vector<std::string>* preparing_ =
        nullptr;  // collects the writes of the text being prepared
    std::unordered_map<std::string, std::unique_ptr<PreparedEntry>> cache_;
    std::uint64_t useClock_ = 0;
    // See changeStamp: when the connection opened, when something was last rolled back, and
    // when each table was last written.
    std::uint64_t openedStamp_ = 0;
    std::uint64_t rolledBackStamp_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> writtenStamps_;
};

}  // namespace kelmor::db
