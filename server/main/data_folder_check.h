// Whether the server can keep its data at all, checked once at start-up before anything is
// served: the database opens (its schema created or upgraded), writes its schema version back
// and commits (a full disk excepted: that one is outlived), and a file can be made in its
// folder. A server that cannot store would otherwise answer every
// terminal with an error, or run without its LAN port while its supervisor sees it running.
#pragma once

#include <QCoroTask>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelmor {

namespace db {
class AppDatabase;
}

class DataFolderUnusable : public std::runtime_error {
public:
    DataFolderUnusable(std::string folder, const std::string& reason)
        : std::runtime_error(reason), folder_(std::move(folder)) {}
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

// The folder of the process's database file.
std::string dataFolder();

// Checks the database and the folder it keeps its files in. Throws DataFolderUnusable naming
// `folder` and what failed. The work runs on the database worker, never on the event loop.
QCoro::Task<void> checkDataFolder(std::shared_ptr<db::AppDatabase> database, std::string folder);

}  // namespace kelmor
