// A copy of the live database taken before an operator wipes it anyway. SQLite's online backup
// copies pages through the connection, so the copy is consistent even while the file is in WAL
// mode with pages still in the log (a plain file copy would miss those or tear them).
#pragma once

#include <QDateTime>

#include <string>

namespace kelmor::db {

class Db;

// "<folder>/<name>-backup-YYYYMMDD-HHMMSS<ext>" beside `databasePath` (in local time); a
// "-2", "-3" … is added while that file exists already.
std::string backupPathBeside(const std::string& databasePath, const QDateTime& now);

// Copies the whole database of `source` into a new file at `target` (which must not exist) and
// makes it readable by its owner only. Throws DatabaseError when SQLite fails; a partial file is
// removed.
void backupDatabase(Db& source, const std::string& target);

}  // namespace kelmor::db
