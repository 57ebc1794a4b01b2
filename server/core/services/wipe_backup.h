// The copy taken before an operator wipes the local data anyway: the database file is backed up
// beside itself (kelmor_pos-backup-YYYYMMDD-HHMMSS.db), on the database worker, inside the
// wipe's transaction, so the copy holds exactly what the wipe deletes.
#pragma once

#include <functional>
#include <string>

namespace kelmor {

namespace db {
class Db;
}

// What ServerConfigController runs before a forced wipe. `taken` (when given) hears the copy's
// path. A failed copy throws, which undoes the wipe.
std::function<void(db::Db&)>
backupBeforeForcedWipe(std::function<void(const std::string& path)> taken = {});

}  // namespace kelmor
