// The errors of the database layer. SQLite's own failures keep SQLite's message as their text,
// so callers and logs see exactly what the engine said.
#pragma once

#include <stdexcept>
#include <string>

namespace kelmor::db {

// Any failure of the database itself: a file that cannot be opened, a closed database, an
// unusable schema version, or an engine error (below).
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message) : std::runtime_error(message) {}
};

// A statement that SQLite refused or failed: what() is SQLite's message; the result codes and
// the SQL text (never the bound values) are kept for logs.
class SqliteError : public DatabaseError {
public:
    SqliteError(int code, int extendedCode, const std::string& message, std::string sql = {})
        : DatabaseError(message), code_(code), extendedCode_(extendedCode), sql_(std::move(sql)) {}

    int code() const { return code_; }                  // primary result code (SQLITE_CONSTRAINT)
    int extendedCode() const { return extendedCode_; }  // e.g. SQLITE_CONSTRAINT_PRIMARYKEY
    const std::string& sql() const { return sql_; }

private:
    int code_;
    int extendedCode_;
    std::string sql_;
};

// A transaction's action failed and undoing it failed too: the caller learns both.
class RollbackError : public DatabaseError {
public:
    RollbackError(const std::string& actionError, const std::string& rollbackError)
        : DatabaseError(actionError + " (rollback failed: " + rollbackError + ")"),
          actionError_(actionError), rollbackError_(rollbackError) {}

    const std::string& actionError() const { return actionError_; }
    const std::string& rollbackError() const { return rollbackError_; }

private:
    std::string actionError_;
    std::string rollbackError_;
};

}  // namespace kelmor::db
