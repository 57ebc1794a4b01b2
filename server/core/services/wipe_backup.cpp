/*
 * Builds a callable that copies the connection's database to a time-stamped path beside it, then
 * logs and reports that path.
 */
#include "server/core/services/wipe_backup.h"

#include "core/utils/logger.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/database_backup.h"

#include <QDateTime>

namespace kelmor {

namespace {

const Logger kWipeBackupLog{"wipe_backup"};

}  // namespace

std::function<void(db::Db&)>
backupBeforeForcedWipe(std::function<void(const std::string& path)> taken) {
    return [taken = std::move(taken)](db::Db& connection) {
        const std::string path =
            db::backupPathBeside(connection.path(), QDateTime::currentDateTime());
        // A throw here skips the log line and taken, so neither names a copy that failed.
        db::backupDatabase(connection, path);
        kWipeBackupLog.severe("the database was backed up to " + path + " before a forced wipe");
        if (taken) taken(path);
    };
}

}  // namespace kelmor
