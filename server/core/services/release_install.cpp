#include "server/core/services/release_install.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/database_backup.h"
#include "local_db/src/database/schema_releases.h"
#include "updater/updater_port.h"
#include "updater/version_compare.h"

#include <QDateTime>

namespace kelmor {

namespace {

const Logger kUpdateInstallLog{"update_install"};

// A build older than the release that introduced the stored schema refuses the file at its
// first start, and the branch would be left without a server: that switch never starts.
void refuseTargetBelowSchema(const std::string& target, int storedSchema) {
    const std::optional<std::string> floor = db::firstAppVersionWithSchema(storedSchema);
    const std::string schema = "the database's schema version " + std::to_string(storedSchema);
    std::string why;
    if (!floor) {
        why = schema + " is not known to this build";
    } else if (const std::optional<int> order = compareVersions(target, *floor); !order) {
        why = "its version text cannot be read";
    } else if (*order < 0) {
        why = schema + " came with version " + *floor + "; switch to " + *floor + " or newer";
    }
    if (why.empty()) return;
    kUpdateInstallLog.warning("refusing to switch to version " + escapeForLog(target) + ": " + why);
    throw UpdateInstallRefused("version " + target + " cannot open this server's database: " + why);
}

}  // namespace

QCoro::Task<void> installRelease(ReleaseInstallParts parts, UpdateInstallRequest request) {
    const std::shared_ptr<UpdaterPort> port = std::move(parts.port);
    QCoro::Task<std::optional<std::string>> downloading =
        port->checkAndDownload(request.downgrade, request.channel);
    const std::optional<std::string> found = co_await std::move(downloading);
    if (!found) {
        kUpdateInstallLog.info("no release to install on " +
                               (request.channel ? "the channel " + escapeForLog(*request.channel)
                                                : std::string("the default channel")));
        co_return;
    }

    const std::shared_ptr<db::AppDatabase> database = std::move(parts.database);
    if (request.downgrade) {
        auto readSchema = [](db::Db& c) { return c.userVersion(); };
        QCoro::Task<int> reading = database->run(readSchema);
        const int storedSchema = co_await std::move(reading);
        refuseTargetBelowSchema(*found, storedSchema);
    }

    // Beside the database, named as the copy before a forced wipe: one place to look for both.
    auto backUp = [](db::Db& c) {
        const std::string path = db::backupPathBeside(c.path(), QDateTime::currentDateTime());
        db::backupDatabase(c, path);
        return path;
    };
    std::string backupError;
    std::string backupPath;
    try {
        QCoro::Task<std::string> copying = database->run(backUp);
        backupPath = co_await std::move(copying);
    } catch (...) {
        backupError = currentExceptionText();
    }
    if (!backupError.empty()) {
        kUpdateInstallLog.warning("not installing version " + escapeForLog(*found) +
                                      ": the database could not be backed up",
                                  backupError);
        throw UpdateInstallRefused("the database could not be backed up: " + backupError);
    }
    kUpdateInstallLog.info("the database was backed up to " + backupPath +
                           " before installing version " + escapeForLog(*found));

    // Terminals are answered until the LAN server stops, and the last writes reach the database
    // before it closes; only then may the framework replace the program.
    QCoro::Task<void> stopping = parts.stopServer();
    co_await std::move(stopping);

    std::string installError;
    try {
        QCoro::Task<void> installing = port->applyAndRestart(request.downgrade, request.channel);
        co_await std::move(installing);
        installError = "the update framework returned without restarting";
    } catch (...) {
        installError = currentExceptionText();
    }
    // The server is stopped and its container disposed: nothing is left to serve, so the
    // process ends, with a code that tells its supervisor it did not end as asked.
    kUpdateInstallLog.severe("version " + escapeForLog(*found) +
                                 " was not installed after the server stopped; exiting",
                             installError);
    parts.exit(1);
    throw std::runtime_error("version " + *found + " was not installed: " + installError);
}

}  // namespace kelmor
