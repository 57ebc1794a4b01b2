/*
 * Derives from a list of columns the key's column indexes, the AUTOINCREMENT flag and the CREATE
 * TABLE text, all fixed in the constructor. Key and flag are worked out first because the SQL
 * depends on both. The two lookups then search the columns one by one and return the first match.
 */
#include "local_db/src/tables/table_schema.h"

#include <stdexcept>

namespace kelmor::db {

TableSchema::TableSchema(std::string name, std::vector<ColumnSchema> columns)
    : name_(std::move(name)), columns_(std::move(columns)) {
    for (int i = 0; i < columnCount(); ++i) {
        if (columns_[static_cast<std::size_t>(i)].inPrimaryKey()) primaryKey_.push_back(i);
        if (columns_[static_cast<std::size_t>(i)].autoIncrement()) autoIncrement_ = true;
    }
    // An empty column list ends here too, since it yields no key column.
    if (primaryKey_.empty()) throw std::logic_error("Table " + name_ + " declares no key");
    if (autoIncrement_ && primaryKey_.size() != 1) {
        throw std::logic_error("Table " + name_ + ": an AUTOINCREMENT key stands alone");
    }

    createSql_ = "CREATE TABLE IF NOT EXISTS \"" + name_ + "\" (";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i) createSql_ += ", ";
        createSql_ += columns_[i].definitionSql();
    }
    // A key of columns a and b adds , PRIMARY KEY ("a", "b") after the last column definition.
    if (!autoIncrement_) {
        createSql_ += ", PRIMARY KEY (";
        for (std::size_t k = 0; k < primaryKey_.size(); ++k) {
            if (k) createSql_ += ", ";
            createSql_ += "\"" + column(primaryKey_[k]).name() + "\"";
        }
        createSql_ += ")";
    }
    createSql_ += ");";
}

int TableSchema::indexOfField(std::string_view field) const {
    for (int i = 0; i < columnCount(); ++i) {
        if (column(i).field() == field) return i;
    }
    return -1;
}

int TableSchema::indexOfName(std::string_view name) const {
    for (int i = 0; i < columnCount(); ++i) {
        if (column(i).name() == name) return i;
    }
    return -1;
}

}  // namespace kelmor::db
