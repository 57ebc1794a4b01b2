/*
 * Checks that a backup gets a dated name beside its database and does not replace a file that is
 * already there. The first test works on names and a placeholder file; the second runs the backup
 * against an occupied target.
 */
#include "local_db/src/database/database_backup.h"

#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/sqlite/database_error.h"
#include "tests/support/temp_database.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace kelmor::db {
namespace {

TEST(DatabaseBackup, PathIsBesideTheFileAndNeverReusesAName) {
    test::TempDir dir;
    const std::string database = dir.file("kelmor_pos.db");
    // A fixed time with single-digit parts shows the zero padding: 9:05:07 becomes 090507.
    const QDateTime at(QDate(2026, 3, 4), QTime(9, 5, 7));
    const std::string first = backupPathBeside(database, at);
    EXPECT_EQ(first, dir.file("kelmor_pos-backup-20260304-090507.db"));
    QFile taken(QString::fromStdString(first));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.close();
    EXPECT_EQ(backupPathBeside(database, at), dir.file("kelmor_pos-backup-20260304-090507-2.db"));
}

TEST(DatabaseBackup, RefusesToOverwriteAnExistingFile) {
    test::TempDatabase temp{appSchemaHooks()};
    const std::string target = temp.folder() + "/copy.db";
    QFile existing(QString::fromStdString(target));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();
    EXPECT_THROW(temp.run([target](Db& c) { backupDatabase(c, target); }), DatabaseError);
    // Reading the file again proves that the refusal came before anything was written to it.
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), "keep me");
}

}  // namespace
}  // namespace kelmor::db
