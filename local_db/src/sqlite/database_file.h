// The database file on disk: it holds PIN hashes, customer data and the debt ledger, so it
// and its folder are readable by the owner only.
#pragma once

#include <string>

namespace kelmor::db {

// Creates the folder (0700) and the file (0600) when missing, and narrows the permissions of an
// existing folder, file and its -wal and -shm companions to the owner. SQLite creates the -wal
// and -shm files with the database file's permissions. Throws DatabaseError naming the path when
// the file cannot be created or opened.
void prepareDatabaseFile(const std::string& path);

}  // namespace kelmor::db
