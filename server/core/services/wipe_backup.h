// The copy taken before an operator wipes the local data anyway: the database file is backed up
// beside itself (kelmor_pos-backup-YYYYMMDD-HHMMSS.db), on the database worker in the same hop
// as the wipe, so the copy holds exactly what the wipe deletes.
#pragma once

#include <functional>
#include <string>

namespace kelmor {

namespace db {
class Db;
}

// What ServerConfigController runs before a forced wipe. `taken` (when given) hears the copy's
// path. A failed copy throws, and nothing is wiped.
std::function<void(db::Db&)>
backupBeforeForcedWipe(std::function<void(const std::string& path)> taken = {});

}  // namespace kelmor
