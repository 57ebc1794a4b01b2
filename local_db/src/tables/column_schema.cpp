/*
 * Turns a column's declared kind and mode into the schema text SQLite reads, including its
 * default, checks and key clause.
 */
#include "local_db/src/tables/column_schema.h"

namespace kelmor::db {

ColumnSchema::ColumnSchema(std::string field, ColumnKind kind, ColumnMode mode,
                           std::optional<std::string> defaultSql)
    : field_(std::move(field)), name_(snakeCase(field_)), kind_(kind), mode_(mode),
      defaultSql_(std::move(defaultSql)) {}

const char* ColumnSchema::sqlType() const {
    switch (kind_) {
        case ColumnKind::Text: return "TEXT";
        case ColumnKind::Real: return "REAL";
        case ColumnKind::Integer:
        case ColumnKind::Bool:
        case ColumnKind::DateTime: return "INTEGER";
    }
    return "INTEGER";
}

std::string ColumnSchema::definitionSql() const {
    std::string sql = "\"" + name_ + "\" " + sqlType() + (nullable() ? " NULL" : " NOT NULL");
    if (defaultSql_) sql += " DEFAULT " + *defaultSql_;
    if (kind_ == ColumnKind::Bool) sql += " CHECK (\"" + name_ + "\" IN (0, 1))";
    // SQLite accepts AUTOINCREMENT only directly on an INTEGER PRIMARY KEY column. A Key column
    // gets just NOT NULL here.
    if (autoIncrement()) sql += " PRIMARY KEY AUTOINCREMENT";
    return sql;
}

std::string ColumnSchema::qualifiedName(std::string_view table) const {
    return "\"" + std::string(table) + "\".\"" + name_ + "\"";
}

std::string defaultLiteral(const std::string& value) {
    return sqlTextLiteral(value);
}
std::string defaultLiteral(std::int64_t value) {
    return std::to_string(value);
}
std::string defaultLiteral(double value) {
    return formatReal(value);
}
std::string defaultLiteral(bool value) {
    return value ? "1" : "0";
}

std::string currentTimeDefaultSql() {
    // SQLite requires the outer parentheses around an expression default. The cast is there
    // because strftime returns text.
    return "(CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))";
}

}  // namespace kelmor::db
