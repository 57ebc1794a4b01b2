#include "server/main/data_folder_check.h"

#include "core/utils/guarded_call.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/storage_fault.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace kelmor {

namespace {

// The database keeps its log beside the file and the logs go there too: a folder in which no
// file can be made is of no use even when the database file itself opens.
void makeFileIn(const std::string& folder) {
    const std::string probe = folder + "/.kelmor-write-check";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot make a file in it: " + std::string(std::strerror(errno)));
    ::close(fd);
    ::unlink(probe.c_str());
}

}  // namespace

std::string dataFolder() {
    return std::filesystem::path(db::AppDatabase::defaultPath()).parent_path().string();
}

QCoro::Task<void> checkDataFolder(std::shared_ptr<db::AppDatabase> database, std::string folder) {
    std::string failure;
    try {
        auto check = [folder](db::Db& c) {
            // A transaction without a write touches nothing: writing the schema version back
            // as it is finds a file that opened read-only.
            try {
                c.transaction([](db::Db& t) { t.setUserVersion(t.userVersion()); });
            } catch (...) {
                // A full disk is not a reason to stay down: reads are served, writes are
                // answered "storage full", and the next write that finds room is stored.
                if (!db::isStorageFull(std::current_exception())) throw;
            }
            makeFileIn(folder);
        };
        auto checking = database->run(std::move(check));
        co_await std::move(checking);
    } catch (...) {
        failure = currentExceptionText();
    }
    if (!failure.empty()) throw DataFolderUnusable(folder, failure);
}

}  // namespace kelmor
