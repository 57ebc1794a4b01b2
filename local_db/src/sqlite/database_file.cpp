/*
 * Makes sure the database's folder and file exist and are closed to other users before SQLite
 * opens them. A folder or file that cannot be made ends in an exception, while permissions that
 * cannot be narrowed only leave a warning in the log.
 */
#include "local_db/src/sqlite/database_file.h"

#include "core/utils/logger.h"
#include "local_db/src/sqlite/database_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kelmor::db {

namespace {
const Logger kFileLog{"database"};

void narrow(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;  // not there: nothing to narrow
    // The mask drops the file type that st_mode also carries: a regular file's 0100644 compares as
    // 0644, so chmod runs only when the permissions differ.
    if ((st.st_mode & 07777) == mode) return;
    if (::chmod(path.c_str(), mode) != 0) {
        kFileLog.warning("Cannot restrict the permissions of " + path, std::strerror(errno));
    }
}
}  // namespace

void prepareDatabaseFile(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file(path);
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw DatabaseError("Cannot create the database folder " + folder.string() + ": " +
                            ec.message());
    }
    narrow(folder.string(), 0700);

    // The mode given here counts only for a file created now; one that already exists keeps its
    // own, hence the narrowing after it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw DatabaseError("Cannot open database file " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
    narrow(path, 0600);
    narrow(path + "-wal", 0600);
    narrow(path + "-shm", 0600);
}

}  // namespace kelmor::db
