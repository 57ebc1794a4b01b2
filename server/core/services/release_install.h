// Installing a release through the platform's update framework, the one sequence behind the
// status banner's install and the updates section's version switch: download; for a downgrade,
// refuse a release too old for the database's schema; back the database up; stop the server
// gracefully; then hand over to the framework while the process still lives.
#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor {

class UpdaterPort;
namespace db {
class AppDatabase;
}

struct UpdateInstallRequest {
    // A switch to a chosen version, which may be older than the running one: the framework may
    // install it, and it must not be older than the release that introduced the stored schema.
    bool downgrade = false;
    // The framework channel to install from; none: the default one.
    std::optional<std::string> channel;
};

// The install did not start: the release is too old for the database, or the database could
// not be backed up. The server keeps running.
class UpdateInstallRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an install works with, all taken before it starts: the server's stop disposes what they
// came from.
struct ReleaseInstallParts {
    std::shared_ptr<UpdaterPort> port;
    std::shared_ptr<db::AppDatabase> database;
    // The graceful shutdown: the last writes reach the database and it closes.
    std::function<QCoro::Task<void>()> stopServer;
    // Ends the process with an exit code, through the event loop.
    std::function<void(int code)> exit;
};

// Nothing offered: returns at once, having changed nothing. A refusal throws
// UpdateInstallRefused before anything is stopped. Once the server has been stopped, the
// framework installs and restarts the program; if it returns or fails instead, the process
// ends (exit code 1, a SEVERE line) and this throws what went wrong.
QCoro::Task<void> installRelease(ReleaseInstallParts parts, UpdateInstallRequest request);

}  // namespace kelmor
