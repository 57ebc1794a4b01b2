// The description of one table: its SQL name, its columns in declaration order and its primary
// key. Built once per table from its declaration (see table.h); the schema text, the writes and
// the reads of the table all come from it.
#pragma once

#include "local_db/src/tables/column_schema.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class TableSchema {
public:
    TableSchema(std::string name, std::vector<ColumnSchema> columns);

    const std::string& name() const { return name_; }
    const std::vector<ColumnSchema>& columns() const { return columns_; }
    const ColumnSchema& column(int index) const {
        return columns_[static_cast<std::size_t>(index)];
    }
    int columnCount() const { return static_cast<int>(columns_.size()); }
    // Key columns in key order (which is column order).
    const std::vector<int>& primaryKey() const { return primaryKey_; }
    bool hasAutoIncrementKey() const { return autoIncrement_; }

    // The index of the column with that row field name, or -1.
    int indexOfField(std::string_view field) const;
    // The index of the column with that SQL name, or -1.
    int indexOfName(std::string_view name) const;

    // CREATE TABLE IF NOT EXISTS "t" (<columns>, PRIMARY KEY (<key>)); the key clause is left
    // out when the key is an AUTOINCREMENT column, which carries it itself.
    const std::string& createSql() const { return createSql_; }

private:
    std::string name_;
    std::vector<ColumnSchema> columns_;
    std::vector<int> primaryKey_;
    bool autoIncrement_ = false;
    std::string createSql_;
};

}  // namespace kelmor::db
