// One column of a table description: its names, its kind (how the value is stored and read
// back), its mode (key, required, nullable, defaulted) and its definition in schema text.
#pragma once

#include "core/utils/date_time.h"
#include "local_db/src/tables/value.h"
#include "local_db/src/tables/value_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace kelmor::db {

// How a value is stored and read back:
//   Text      TEXT     the text
//   Integer   INTEGER  a signed 64-bit integer
//   Real      REAL     a double (a stored integer reads as the same double)
//   Bool      INTEGER  1 or 0, with CHECK (col IN (0, 1)); any non-zero value reads as true
//   DateTime  INTEGER  whole seconds since the epoch (the fraction dropped); read back as local
//   time
enum class ColumnKind { Text, Integer, Real, Bool, DateTime };

// What a column requires of a write:
//   Key         NOT NULL, no default, part of the primary key (in column order); required on insert
//   Required    NOT NULL, no default; required on insert
//   Nullable    NULL, no default
//   Default     NOT NULL with a constant default (every boolean column is one)
//   DefaultNow  NOT NULL date-time defaulting to the second of the insert
//   AutoKey     the INTEGER PRIMARY KEY AUTOINCREMENT key; SQLite assigns it on insert
enum class ColumnMode { Key, Required, Nullable, Default, DefaultNow, AutoKey };

template <ColumnKind K> struct ColumnKindTraits;
template <> struct ColumnKindTraits<ColumnKind::Text> { using type = std::string; };
template <> struct ColumnKindTraits<ColumnKind::Integer> { using type = std::int64_t; };
template <> struct ColumnKindTraits<ColumnKind::Real> { using type = double; };
template <> struct ColumnKindTraits<ColumnKind::Bool> { using type = bool; };
template <> struct ColumnKindTraits<ColumnKind::DateTime> { using type = ::kelmor::DateTime; };

template <ColumnKind K> using ColumnValueType = typename ColumnKindTraits<K>::type;

// The row field: optional exactly when the column is nullable.
template <ColumnKind K, ColumnMode M>
using RowFieldType = std::conditional_t<M == ColumnMode::Nullable,
                                        std::optional<ColumnValueType<K>>, ColumnValueType<K>>;

// The member of the insert form: required for key and required columns, optional otherwise.
template <ColumnKind K, ColumnMode M>
using InsertMemberType = std::conditional_t<M == ColumnMode::Key || M == ColumnMode::Required,
                                            Req<ColumnValueType<K>>, Value<ColumnValueType<K>>>;

class ColumnSchema {
public:
    ColumnSchema(std::string field, ColumnKind kind, ColumnMode mode,
                 std::optional<std::string> defaultSql);

    const std::string& field() const { return field_; }  // row field name (lowerCamelCase)
    const std::string& name() const { return name_; }    // SQL name (snake_case)
    ColumnKind kind() const { return kind_; }
    ColumnMode mode() const { return mode_; }
    // The default as written in the schema: a literal, or the current-time expression in
    // parentheses; none for columns without a default.
    const std::optional<std::string>& defaultSql() const { return defaultSql_; }

    bool nullable() const { return mode_ == ColumnMode::Nullable; }
    // Must be present on every insert: NOT NULL with neither a default nor AUTOINCREMENT.
    bool requiredOnInsert() const {
        return mode_ == ColumnMode::Key || mode_ == ColumnMode::Required;
    }
    bool autoIncrement() const { return mode_ == ColumnMode::AutoKey; }
    bool inPrimaryKey() const { return mode_ == ColumnMode::Key || mode_ == ColumnMode::AutoKey; }

    const char* sqlType() const;
    // The column as CREATE TABLE and ALTER TABLE ... ADD COLUMN write it:
    // "deleted" INTEGER NOT NULL DEFAULT 0 CHECK ("deleted" IN (0, 1))
    std::string definitionSql() const;
    // "table"."column", as a statement over several tables names it.
    std::string qualifiedName(std::string_view table) const;

private:
    std::string field_;
    std::string name_;
    ColumnKind kind_;
    ColumnMode mode_;
    std::optional<std::string> defaultSql_;
};

// The default written for a constant default value of a kind.
std::string defaultLiteral(const std::string& value);
std::string defaultLiteral(std::int64_t value);
std::string defaultLiteral(double value);
std::string defaultLiteral(bool value);
// DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)) without the DEFAULT word.
std::string currentTimeDefaultSql();

// Builds a column from its declaration, checking at compile time what every table of the
// schema obeys: a constant default is given exactly for Default columns, booleans are NOT NULL
// with a default, AUTOINCREMENT keys are integers, current-time defaults are date-times.
template <ColumnKind K, ColumnMode M, typename... D>
ColumnSchema makeColumn(const char* field, D&&... defaultValue) {
    static_assert((M == ColumnMode::Default) == (sizeof...(D) == 1),
                  "a constant default is given exactly for a Default column");
    static_assert(K != ColumnKind::Bool || M == ColumnMode::Default,
                  "a boolean column is NOT NULL with a default");
    static_assert(M != ColumnMode::AutoKey || K == ColumnKind::Integer,
                  "an AUTOINCREMENT key is an INTEGER");
    static_assert(M != ColumnMode::DefaultNow || K == ColumnKind::DateTime,
                  "only a date-time defaults to the current time");
    static_assert(M != ColumnMode::Default || K != ColumnKind::DateTime,
                  "a date-time default is the current time (DefaultNow)");
    std::optional<std::string> defaultSql;
    if constexpr (M == ColumnMode::Default) {
        defaultSql = defaultLiteral(ColumnValueType<K>(std::forward<D>(defaultValue)...));
    } else if constexpr (M == ColumnMode::DefaultNow) {
        defaultSql = currentTimeDefaultSql();
    }
    return ColumnSchema(field, K, M, std::move(defaultSql));
}

}  // namespace kelmor::db
