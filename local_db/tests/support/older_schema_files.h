// Database files as older builds left them, written straight through SQLite from hand-written
// SQL: the tables, columns and indexes each released schema version had.
#pragma once

#include <string>

namespace kelmor::test {

// Writes the schema of that version (1 to 37) into a new file and stamps the version. The extra
// SQL (rows, a table an older build may have had) runs after the schema, before the stamp.
void writeOlderFile(const std::string& path, int version, const std::string& extraSql = {});

}  // namespace kelmor::test
