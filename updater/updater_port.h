// What the monitoring window uses to download and install a release: the one way to the
// platform's update framework.
#pragma once

#include <QCoroTask>

#include <optional>
#include <string>

namespace kelmor {

class UpdaterPort {
public:
    virtual ~UpdaterPort() = default;

    // Downloads the update the feed offers on the channel (none: the default one); the version
    // text of the downloaded release, or none when nothing is offered.
    virtual QCoro::Task<std::optional<std::string>>
    checkAndDownload(bool allowDowngrade, std::optional<std::string> channel) = 0;
    // Installs the downloaded update and restarts; completes only if the framework returns.
    virtual QCoro::Task<void> applyAndRestart(bool allowDowngrade = false,
                                              std::optional<std::string> channel = {}) = 0;
    // Whether the platform can install a release at all.
    virtual bool canInstall() const { return true; }
};

// The framework channel under which the feed offers exactly this version ("osx-v1.3.0").
std::string rollbackChannel(const std::string& version);

}  // namespace kelmor
