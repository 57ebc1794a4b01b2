// The table layer: one declaration per table gives its description (schema text), its row type,
// its companion type (a partial set of column values for one write, each member present or
// absent) with the insert form, the column mapping and the generated SQL. Values are always
// bound, never spliced into SQL.
//
// Declaring a table (local_db/src/tables/orders_table.h is the model):
//
//   #define KELMOR_ORDERS_COLUMNS(COL)   (each line but the last ends in a backslash)
//       COL(id, Text, Key)
//       COL(source, Text, Default, "own")
//       COL(tableId, Text, Nullable)
//       COL(createdAt, DateTime, Required)
//       COL(deleted, Bool, Default, false)
//   KELMOR_TABLE(OrdersTable, "orders", OrderRow, OrdersCompanion, KELMOR_ORDERS_COLUMNS)
//
// One COL(field, Kind, Mode[, default]) per column, in CREATE order. The field is the row field
// name in lowerCamelCase; the SQL name is its snake_case. Kinds and modes: column_schema.h.
#pragma once

#include "local_db/src/sqlite/db.h"
#include "local_db/src/sqlite/sql_param.h"
#include "local_db/src/sqlite/statement.h"
#include "local_db/src/tables/column_schema.h"
#include "local_db/src/tables/table_errors.h"
#include "local_db/src/tables/table_schema.h"
#include "local_db/src/tables/value.h"
#include "local_db/src/tables/value_text.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelmor::db {

// The columns a write sets, in column order: a present null binds NULL. `rowid` writes
// SQLite's implicit row id.
struct ColumnValues {
    std::vector<std::pair<int, SqlParam>> present;
    std::optional<std::int64_t> rowid;
    bool empty() const { return present.empty() && !rowid; }
};

// The companion type of the tables that have none.
struct NoCompanion {};

template <bool HasAutoKey>
using RowidMember = std::conditional_t<HasAutoKey, NoRowid, Value<std::int64_t>>;

namespace detail {

template <typename T> inline constexpr bool isOptional = false;
template <typename T> inline constexpr bool isOptional<std::optional<T>> = true;

inline SqlParam toParam(const std::string& v) {
    return std::string_view(v);
}
inline SqlParam toParam(std::int64_t v) {
    return v;
}
inline SqlParam toParam(double v) {
    return v;
}
inline SqlParam toParam(bool v) {
    return std::int64_t{v ? 1 : 0};
}
inline SqlParam toParam(const DateTime& v) {
    return v.epochSeconds();
}

inline void readValue(const Statement& st, int index, std::string& out) {
    out = st.textAt(index);
}
inline void readValue(const Statement& st, int index, std::int64_t& out) {
    out = st.int64At(index);
}
inline void readValue(const Statement& st, int index, double& out) {
    out = st.doubleAt(index);
}
inline void readValue(const Statement& st, int index, bool& out) {
    out = st.boolAt(index);
}
inline void readValue(const Statement& st, int index, DateTime& out) {
    out = st.dateTimeAt(index);
}

inline std::string valueText(const std::string& v) {
    return v;
}
inline std::string valueText(std::int64_t v) {
    return std::to_string(v);
}
inline std::string valueText(double v) {
    return formatReal(v);
}
inline std::string valueText(bool v) {
    return v ? "true" : "false";
}
inline std::string valueText(const DateTime& v) {
    return formatLocalDateTime(v);
}
template <typename T> std::string valueText(const std::optional<T>& v) {
    return v ? valueText(*v) : std::string("null");
}
template <typename T> std::string valueText(const Value<T>& v) {
    if (v.isAbsent()) return "<absent>";
    return v.isNull() ? std::string("null") : valueText(v.value());
}

template <typename T> bool fieldEquals(const T& a, const T& b) {
    return a == b;
}
inline bool fieldEquals(const DateTime& a, const DateTime& b) {
    return a.micros == b.micros;
}
template <typename T> bool fieldEquals(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || fieldEquals(*a, *b));
}

inline std::size_t fieldHash(const DateTime& v) {
    return std::hash<std::int64_t>{}(v.micros);
}
template <typename T> std::size_t fieldHash(const T& v) {
    return std::hash<T>{}(v);
}
template <typename T> std::size_t fieldHash(const std::optional<T>& v) {
    return v ? fieldHash(*v) : 0x9e3779b9u;
}

template <typename T> Value<T> fromInsert(const Req<T>& v) {
    return Value<T>(v.get());
}
template <typename T> Value<T> fromInsert(const Value<T>& v) {
    return v;
}
inline NoRowid fromInsert(const NoRowid& v) {
    return v;
}

}  // namespace detail

// What every table offers, written once over its declaration. Derived is the table type made
// by KELMOR_TABLE; the Row and Companion types come with it.
template <typename Derived, typename RowT, typename CompanionT> class Table {
public:
    using Row = RowT;
    using Companion = CompanionT;
    static constexpr bool kHasCompanion = !std::is_same_v<CompanionT, NoCompanion>;

    static const TableSchema& schema() {
        static const TableSchema description = Derived::describe();
        return description;
    }
    static const std::string& name() { return schema().name(); }
    static const std::string& createSql() { return schema().createSql(); }
    template <typename Col> static const ColumnSchema& column(Col c) {
        return schema().column(static_cast<int>(c));
    }

    // Reads the current result row of a query. Columns are found by SQL name, preceded by
    // prefix + "." when a prefix is given. A missing column or a NULL in a NOT NULL column
    // fails with RowReadError.
    static Row readRow(const Statement& st, std::string_view prefix = {}) {
        const TableSchema& s = schema();
        Row row;
        Row::forEachField(row, [&](int column, auto& field) {
            const ColumnSchema& c = s.column(column);
            const int index = indexOf(st, column, c, prefix);
            readField(st, index, field, c, prefix);
        });
        return row;
    }

    // The columns a whole row writes: every NOT NULL column, and each nullable column whose
    // field holds a value (a null field is left out, which on an insert leaves it NULL).
    static ColumnValues toColumns(const Row& row) {
        ColumnValues values;
        values.present.reserve(static_cast<std::size_t>(schema().columnCount()));
        Row::forEachField(row, [&](int column, const auto& field) {
            using F = std::remove_cvref_t<decltype(field)>;
            if constexpr (detail::isOptional<F>) {
                if (field) values.present.emplace_back(column, detail::toParam(*field));
            } else {
                values.present.emplace_back(column, detail::toParam(field));
            }
        });
        return values;
    }

    // The present members of a companion, in column order, then its rowid when present.
    static ColumnValues toColumns(const Companion& companion) requires kHasCompanion {
        ColumnValues values;
        Companion::forEachField(companion, [&](int column, const auto& member) {
            if (member.isNull()) values.present.emplace_back(column, nullptr);
            if (member.hasValue())
                values.present.emplace_back(column, detail::toParam(member.value()));
        });
        if constexpr (!Companion::kHasAutoKey) {
            if (companion.rowid.isNull()) {
                throw InvalidDataError(Companion::kTypeName,
                                       {{"rowid", InvalidDataError::Reason::NullInNotNullColumn}});
            }
            if (companion.rowid.hasValue()) values.rowid = companion.rowid.value();
        }
        return values;
    }

    // The test before a write: on an insert every required column must be present; on any
    // write no NOT NULL column may be present as null. Throws InvalidDataError naming every
    // failing column; nothing has been sent to SQLite then.
    static void validate(const ColumnValues& values, bool inserting, const char* typeName) {
        const TableSchema& s = schema();
        std::vector<InvalidDataError::Failure> failures;
        std::size_t next = 0;
        for (int column = 0; column < s.columnCount(); ++column) {
            const SqlParam* value = nullptr;
            if (next < values.present.size() && values.present[next].first == column) {
                value = &values.present[next++].second;
            }
            const ColumnSchema& c = s.column(column);
            if (value && std::holds_alternative<std::nullptr_t>(*value) && !c.nullable()) {
                failures.push_back({c.field(), InvalidDataError::Reason::NullInNotNullColumn});
            } else if (!value && inserting && c.requiredOnInsert()) {
                failures.push_back({c.field(), InvalidDataError::Reason::RequiredMissing});
            }
        }
        if (!failures.empty()) throw InvalidDataError(typeName, std::move(failures));
    }
    template <typename V> static void validate(const V& rowOrCompanion, bool inserting) {
        validate(toColumns(rowOrCompanion), inserting, V::kTypeName);
    }

    // INSERT: a duplicate key fails with SQLite's constraint error. Returns the new row's rowid
    // (the assigned key of an AUTOINCREMENT table).
    template <typename V> static std::int64_t insert(Db& db, const V& rowOrCompanion) {
        writeInsert(db, rowOrCompanion, "INSERT INTO ", "");
        return db.lastInsertRowid();
    }
    // INSERT OR REPLACE: the row of the same key is deleted first, so every column the write
    // leaves out takes its default, not its old value.
    template <typename V> static std::int64_t insertOrReplace(Db& db, const V& rowOrCompanion) {
        writeInsert(db, rowOrCompanion, "INSERT OR REPLACE INTO ", "");
        return db.lastInsertRowid();
    }
    // INSERT OR IGNORE: true when a row was inserted, false when the key existed already.
    template <typename V> static bool insertOrIgnore(Db& db, const V& rowOrCompanion) {
        return writeInsert(db, rowOrCompanion, "INSERT OR IGNORE INTO ", "") > 0;
    }
    // INSERT ... ON CONFLICT (key) DO UPDATE: a new key inserts the row; for an existing key only
    // the columns the write sets change. Returns the number of rows written (0 or 1).
    template <typename V> static int upsert(Db& db, const V& rowOrCompanion) {
        const ColumnValues values = toColumns(rowOrCompanion);
        validate(values, true, V::kTypeName);
        std::string conflict = " ON CONFLICT (";
        const TableSchema& s = schema();
        for (std::size_t k = 0; k < s.primaryKey().size(); ++k) {
            if (k) conflict += ", ";
            conflict += quoted(s.column(s.primaryKey()[k]).name());
        }
        conflict += ") DO ";
        std::string set;
        for (const auto& [column, value] : values.present) {
            const ColumnSchema& c = s.column(column);
            if (c.inPrimaryKey()) continue;
            if (!set.empty()) set += ", ";
            set += quoted(c.name()) + " = excluded." + quoted(c.name());
        }
        conflict += set.empty() ? std::string("NOTHING") : "UPDATE SET " + set;
        return runInsert(db, values, "INSERT INTO ", conflict);
    }

    // UPDATE ... SET <present members> [WHERE where]: the where text uses plain ? parameters,
    // bound from args after the SET values. Absent members keep their stored values. A
    // companion with no present member runs no statement and returns 0. Returns the rows changed.
    template <typename... Args>
    static int update(Db& db, const Companion& companion, std::string_view where,
                      const Args&... args) requires kHasCompanion {
        const ColumnValues values = toColumns(companion);
        validate(values, false, Companion::kTypeName);
        if (values.empty()) return 0;
        std::string sql = "UPDATE " + quoted(name()) + " SET ";
        bool first = true;
        for (const auto& [column, value] : values.present) {
            if (!first) sql += ", ";
            first = false;
            sql += quoted(schema().column(column).name()) + " = ?";
        }
        if (values.rowid) sql += std::string(first ? "" : ", ") + "\"rowid\" = ?";
        if (!where.empty()) sql += " WHERE " + std::string(where);
        Statement st = db.prepare(sql);
        int index = bindValues(st, values);
        st.bindAll(index, args...);
        return st.execute();
    }
    // UPDATE of the row with the given key values (in key order).
    template <typename... Key>
    static int updateByKey(Db& db, const Companion& companion,
                           const Key&... key) requires kHasCompanion {
        if (sizeof...(Key) != schema().primaryKey().size()) {
            throw std::logic_error("updateByKey on " + name() + " takes every key column");
        }
        return update(db, companion, keyCondition(), key...);
    }

    // SELECT * FROM "t" <clause>: the clause holds WHERE / ORDER BY / LIMIT with ? parameters.
    template <typename... Args>
    static std::vector<Row> select(Db& db, std::string_view clause = {}, const Args&... args) {
        Statement st = db.query(selectSql(clause), args...);
        std::vector<Row> rows;
        while (st.step())
            rows.push_back(readRow(st));
        return rows;
    }
    template <typename... Args>
    static std::optional<Row> selectOne(Db& db, std::string_view clause, const Args&... args) {
        Statement st = db.query(selectSql(clause), args...);
        if (!st.step()) return std::nullopt;
        return readRow(st);
    }
    // The row with the given key values (in key order), or nothing.
    template <typename... Key> static std::optional<Row> findByKey(Db& db, const Key&... key) {
        if (sizeof...(Key) != schema().primaryKey().size()) {
            throw std::logic_error("findByKey on " + name() + " takes every key column");
        }
        return selectOne(db, "WHERE " + keyCondition(), key...);
    }

    // Text forms, for logs and messages: OrderRow(id: o1, deviceId: d1, ...), and
    // OrdersCompanion(id: o1, source: <absent>, ..., rowid: <absent>).
    static std::string toString(const Row& row) {
        std::string text = std::string(Row::kTypeName) + "(";
        Row::forEachField(row, [&](int column, const auto& field) {
            if (column) text += ", ";
            text += schema().column(column).field() + ": " + detail::valueText(field);
        });
        return text + ")";
    }
    static std::string toString(const Companion& companion) requires kHasCompanion {
        std::string text = std::string(Companion::kTypeName) + "(";
        Companion::forEachField(companion, [&](int column, const auto& member) {
            if (column) text += ", ";
            text += schema().column(column).field() + ": " + detail::valueText(member);
        });
        if constexpr (!Companion::kHasAutoKey) {
            text += ", rowid: " + detail::valueText(companion.rowid);
        }
        return text + ")";
    }

    // Agrees with Row equality (date-times by instant).
    static std::size_t hash(const Row& row) {
        std::size_t h = 0;
        Row::forEachField(row, [&](int, const auto& field) {
            h ^= detail::fieldHash(field) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        });
        return h;
    }

private:
    static std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

    static std::string selectSql(std::string_view clause) {
        std::string sql = "SELECT * FROM " + quoted(name());
        if (!clause.empty()) sql += " " + std::string(clause);
        return sql;
    }

    static std::string keyCondition() {
        const TableSchema& s = schema();
        std::string condition;
        for (std::size_t k = 0; k < s.primaryKey().size(); ++k) {
            if (k) condition += " AND ";
            condition += quoted(s.column(s.primaryKey()[k]).name()) + " = ?";
        }
        return condition;
    }

    static int indexOf(const Statement& st, int column, const ColumnSchema& c,
                       std::string_view prefix) {
        if (prefix.empty()) {
            // SELECT * lists the columns in table order: no search needed.
            if (column < st.columnCount() && st.columnName(column) == c.name()) return column;
            return st.columnIndex(c.name());
        }
        std::string key;
        key.reserve(prefix.size() + 1 + c.name().size());
        key.append(prefix).append(".").append(c.name());
        return st.columnIndex(key);
    }

    template <typename T>
    static void readField(const Statement& st, int index, T& field, const ColumnSchema& c,
                          std::string_view prefix) {
        if (index < 0) {
            throw RowReadError("The result has no column " + std::string(prefix) +
                               (prefix.empty() ? "" : ".") + c.name() + " of " + name());
        }
        if (st.isNull(index)) {
            throw RowReadError("NULL in the NOT NULL column " + name() + "." + c.name());
        }
        detail::readValue(st, index, field);
    }
    template <typename T>
    static void readField(const Statement& st, int index, std::optional<T>& field,
                          const ColumnSchema&, std::string_view) {
        if (index < 0 || st.isNull(index)) {
            field.reset();
            return;
        }
        T value{};
        detail::readValue(st, index, value);
        field = std::move(value);
    }

    static int bindValues(Statement& st, const ColumnValues& values) {
        int index = 1;
        for (const auto& [column, value] : values.present)
            st.bind(index++, value);
        if (values.rowid) st.bind(index++, *values.rowid);
        return index;
    }

    template <typename V>
    static int writeInsert(Db& db, const V& rowOrCompanion, std::string_view verb,
                           std::string_view tail) {
        const ColumnValues values = toColumns(rowOrCompanion);
        validate(values, true, V::kTypeName);
        return runInsert(db, values, verb, tail);
    }

    static int runInsert(Db& db, const ColumnValues& values, std::string_view verb,
                         std::string_view tail) {
        std::string sql = std::string(verb) + quoted(name());
        if (values.empty()) {
            sql += " DEFAULT VALUES";
        } else {
            std::string names;
            std::string marks;
            for (const auto& [column, value] : values.present) {
                if (!names.empty()) {
                    names += ", ";
                    marks += ", ";
                }
                names += quoted(schema().column(column).name());
                marks += "?";
            }
            if (values.rowid) {
                names += std::string(names.empty() ? "" : ", ") + "\"rowid\"";
                marks += std::string(marks.empty() ? "" : ", ") + "?";
            }
            sql += " (" + names + ") VALUES (" + marks + ")";
        }
        sql += tail;
        Statement st = db.prepare(sql);
        bindValues(st, values);
        return st.execute();
    }
};

}  // namespace kelmor::db

// ---- Declaration macros -------------------------------------------------------------------

#define KELMOR_DETAIL_KIND(kind) ::kelmor::db::ColumnKind::kind
#define KELMOR_DETAIL_MODE(mode) ::kelmor::db::ColumnMode::mode

#define KELMOR_DETAIL_ROW_FIELD(field, kind, mode, ...)                                            \
    ::kelmor::db::RowFieldType<KELMOR_DETAIL_KIND(kind), KELMOR_DETAIL_MODE(mode)> field{};
#define KELMOR_DETAIL_COMPANION_MEMBER(field, kind, mode, ...)                                     \
    ::kelmor::db::Value<::kelmor::db::ColumnValueType<KELMOR_DETAIL_KIND(kind)>> field{};
#define KELMOR_DETAIL_INSERT_MEMBER(field, kind, mode, ...)                                        \
    ::kelmor::db::InsertMemberType<KELMOR_DETAIL_KIND(kind), KELMOR_DETAIL_MODE(mode)> field       \
        KELMOR_DETAIL_INSERT_INIT_##mode;
// Required members get no initializer, so that leaving them out does not compile; the optional
// ones start absent.
// clang-format off
#define KELMOR_DETAIL_INSERT_INIT_Key
#define KELMOR_DETAIL_INSERT_INIT_Required
#define KELMOR_DETAIL_INSERT_INIT_Nullable {}
#define KELMOR_DETAIL_INSERT_INIT_Default {}
#define KELMOR_DETAIL_INSERT_INIT_DefaultNow {}
#define KELMOR_DETAIL_INSERT_INIT_AutoKey {}
// clang-format on
#define KELMOR_DETAIL_INSERT_COPY(field, kind, mode, ...)                                          \
    companion.field = ::kelmor::db::detail::fromInsert(args.field);
#define KELMOR_DETAIL_VISIT(field, kind, mode, ...) visit(kelmorColumn++, self.field);
#define KELMOR_DETAIL_ENUM(field, kind, mode, ...) field,
#define KELMOR_DETAIL_FIELD_EQUALS(field, kind, mode, ...)                                         \
    &&::kelmor::db::detail::fieldEquals(a.field, b.field)
#define KELMOR_DETAIL_IS_AUTOKEY(field, kind, mode, ...)                                           \
    || KELMOR_DETAIL_MODE(mode) == ::kelmor::db::ColumnMode::AutoKey
#define KELMOR_DETAIL_COLUMN_SCHEMA(field, kind, mode, ...)                                        \
    ::kelmor::db::makeColumn<KELMOR_DETAIL_KIND(kind), KELMOR_DETAIL_MODE(mode)>(                  \
        #field __VA_OPT__(, ) __VA_ARGS__),

#define KELMOR_DETAIL_ROW(RowName, COLUMNS)                                                        \
    struct RowName {                                                                               \
        static constexpr const char* kTypeName = #RowName;                                         \
        COLUMNS(KELMOR_DETAIL_ROW_FIELD)                                                           \
        template <typename Self, typename Visit>                                                   \
        static void forEachField(Self& self, Visit&& visit) {                                      \
            int kelmorColumn = 0;                                                                  \
            COLUMNS(KELMOR_DETAIL_VISIT)                                                           \
        }                                                                                          \
        /* Field by field; date-times by instant, reals by value. */                               \
        friend bool operator==(const RowName& a, const RowName& b) {                               \
            return true COLUMNS(KELMOR_DETAIL_FIELD_EQUALS);                                       \
        }                                                                                          \
    };

#define KELMOR_DETAIL_COMPANION(CompanionName, COLUMNS)                                            \
    struct CompanionName {                                                                         \
        static constexpr const char* kTypeName = #CompanionName;                                   \
        static constexpr bool kHasAutoKey = false COLUMNS(KELMOR_DETAIL_IS_AUTOKEY);               \
        COLUMNS(KELMOR_DETAIL_COMPANION_MEMBER)                                                    \
        [[no_unique_address]] ::kelmor::db::RowidMember<kHasAutoKey> rowid{};                      \
        /* The insert form: required columns must be given, the others are absent unless           \
           given. Use designated initializers in column order. */                                  \
        struct Insert {                                                                            \
            COLUMNS(KELMOR_DETAIL_INSERT_MEMBER)                                                   \
            [[no_unique_address]] ::kelmor::db::RowidMember<kHasAutoKey> rowid{};                  \
        };                                                                                         \
        static CompanionName insert(const Insert& args) {                                          \
            CompanionName companion;                                                               \
            COLUMNS(KELMOR_DETAIL_INSERT_COPY)                                                     \
            companion.rowid = ::kelmor::db::detail::fromInsert(args.rowid);                        \
            return companion;                                                                      \
        }                                                                                          \
        template <typename Self, typename Visit>                                                   \
        static void forEachField(Self& self, Visit&& visit) {                                      \
            int kelmorColumn = 0;                                                                  \
            COLUMNS(KELMOR_DETAIL_VISIT)                                                           \
        }                                                                                          \
        friend bool operator==(const CompanionName&, const CompanionName&) = default;              \
    };

#define KELMOR_DETAIL_TABLE_CLASS(TableName, sqlName, RowName, CompanionName, COLUMNS)             \
    struct TableName : ::kelmor::db::Table<TableName, RowName, CompanionName> {                    \
        enum class Col : int { COLUMNS(KELMOR_DETAIL_ENUM) };                                      \
        static ::kelmor::db::TableSchema describe() {                                              \
            return ::kelmor::db::TableSchema(sqlName, {COLUMNS(KELMOR_DETAIL_COLUMN_SCHEMA)});     \
        }                                                                                          \
    };

// A table with its row type, its companion type and its table type.
#define KELMOR_TABLE(TableName, sqlName, RowName, CompanionName, COLUMNS)                          \
    KELMOR_DETAIL_ROW(RowName, COLUMNS)                                                            \
    KELMOR_DETAIL_COMPANION(CompanionName, COLUMNS)                                                \
    KELMOR_DETAIL_TABLE_CLASS(TableName, sqlName, RowName, CompanionName, COLUMNS)

// A table that nothing writes through a companion (created and wiped only).
#define KELMOR_TABLE_WITHOUT_COMPANION(TableName, sqlName, RowName, COLUMNS)                       \
    KELMOR_DETAIL_ROW(RowName, COLUMNS)                                                            \
    KELMOR_DETAIL_TABLE_CLASS(TableName, sqlName, RowName, ::kelmor::db::NoCompanion, COLUMNS)
