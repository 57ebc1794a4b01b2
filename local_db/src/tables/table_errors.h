// The errors of the table layer: a write refused before any SQL ran, and a stored row that
// cannot become a row value.
#pragma once

#include "local_db/src/sqlite/database_error.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {

// A companion or row that breaks the table's rules; nothing was written. The message names the
// value set's type and every failing column by its row field name, in column order:
// "Invalid OrdersCompanion: createdAt: a required value is missing; rawJson: ...".
class InvalidDataError : public std::invalid_argument {
public:
    enum class Reason { RequiredMissing, NullInNotNullColumn };
    struct Failure {
        std::string field;
        Reason reason;
        bool operator==(const Failure&) const = default;
    };

    InvalidDataError(const std::string& typeName, std::vector<Failure> failures);
    const std::vector<Failure>& failures() const { return failures_; }

    static const char* describe(Reason reason);

private:
    std::vector<Failure> failures_;
};

// A result row that lacks a column of the table, or holds NULL in a NOT NULL column.
class RowReadError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

}  // namespace kelmor::db
