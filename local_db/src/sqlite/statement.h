// A prepared SQLite statement: bind parameters, step through the result, read columns. Only
// the database worker uses it (through Db); every failure is a SqliteError with SQLite's message.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/sqlite/sql_param.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace kelmor::db {

class Db;
struct PreparedEntry;

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. A date-time binds as whole seconds since the epoch (its
    // fraction dropped), a boolean as 0 or 1, an empty optional as NULL.
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, bool value);
    Statement& bind(int index, std::int64_t value);
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t>) Statement& bind(int index,
                                                                                       I value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    Statement& bind(int index, const DateTime& value);
    Statement& bind(int index, const SqlParam& value);
    template <typename T> Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    // Binds the arguments to parameters first, first + 1, ...
    template <typename... Args> Statement& bindAll(int first, const Args&... args) {
        int index = first;
        (bind(index++, args), ...);
        return *this;
    }

    // Runs the statement up to its next result row: true when a row is ready, false when done.
    bool step();
    // Runs the statement to its end; returns the number of rows it changed.
    int execute();
    // Makes the statement ready to run again; the bound values stay.
    void reset();

    int columnCount() const;
    std::string_view columnName(int column) const;
    // The index of the result column with that name, or -1.
    int columnIndex(std::string_view name) const;

    bool isNull(int column) const;
    std::int64_t int64At(int column) const;
    double doubleAt(int column) const;
    bool boolAt(int column) const { return int64At(column) != 0; }
    std::string textAt(int column) const;
    // Valid until the next step, reset or read of the same column.
    std::string_view textViewAt(int column) const;
    // Whole seconds since the epoch, as a local date-time.
    DateTime dateTimeAt(int column) const;

    std::string_view sql() const;
    sqlite3_stmt* handle() const { return stmt_; }

    // Test hook: called on the calling thread right before every sqlite3_step.
    using StepObserver = void (*)();
    static void setStepObserverForTesting(StepObserver observer);

private:
    friend class Db;
    Statement(Db* db, PreparedEntry* entry, bool owned);
    void release() noexcept;
    [[noreturn]] void fail(int rc) const;

    Db* db_ = nullptr;
    PreparedEntry* entry_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = false;     // not from the statement cache: finalized with this object
    bool executed_ = false;  // its writes were reported since the last reset
};

}  // namespace kelmor::db
