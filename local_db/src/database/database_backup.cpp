#include "local_db/src/database/database_backup.h"

#include "local_db/src/sqlite/database_error.h"
#include "local_db/src/sqlite/db.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace kelmor::db {

std::string backupPathBeside(const std::string& databasePath, const QDateTime& now) {
    const QFileInfo file(QString::fromStdString(databasePath));
    const QString suffix = file.suffix().isEmpty() ? QString() : "." + file.suffix();
    const QString stem = file.absolutePath() + "/" + file.completeBaseName() + "-backup-" +
                         now.toString("yyyyMMdd-HHmmss");
    QString path = stem + suffix;
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = stem + "-" + QString::number(n) + suffix;
    return path.toStdString();
}

void backupDatabase(Db& source, const std::string& target) {
    if (QFileInfo::exists(QString::fromStdString(target)))
        throw DatabaseError("backup target exists already: " + target);
    // The copy holds the branch's data: it is the owner's alone from its first byte, not only
    // once written (SQLite takes an empty file as an empty database).
    {
        QFile empty(QString::fromStdString(target));
        if (!empty.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            !empty.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw DatabaseError("backup target cannot be created: " + target);
    }
    sqlite3* copy = nullptr;
    int rc =
        sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::string failure;
    if (rc == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source.handle(), "main");
        if (!backup) {
            failure = sqlite3_errmsg(copy);
        } else {
            // All pages in one step: the worker holds the source for the copy's length, so no
            // write can slip in between pages.
            rc = sqlite3_backup_step(backup, -1);
            const int finished = sqlite3_backup_finish(backup);
            if (rc != SQLITE_DONE)
                failure = sqlite3_errstr(rc);
            else if (finished != SQLITE_OK)
                failure = sqlite3_errmsg(copy);
        }
    } else {
        failure = copy ? sqlite3_errmsg(copy) : sqlite3_errstr(rc);
    }
    sqlite3_close(copy);
    QFile file(QString::fromStdString(target));
    if (!failure.empty()) {
        file.remove();
        throw DatabaseError("database backup failed: " + failure);
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace kelmor::db
