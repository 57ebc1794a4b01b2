// A prepared statement as the connection keeps it: the SQLite handle and the tables its
// execution writes (learnt from the authorizer while it was prepared).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace kelmor::db {

struct PreparedEntry {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> writes;
    bool inUse = false;
    std::uint64_t lastUse = 0;
};

}  // namespace kelmor::db
