// The platform's update framework: fetches the release feed's packages, downloads one and
// installs it, restarting the program. Whatever implements it installs only a package whose
// signature it has verified against the publisher's key; anything else is refused with an
// error, never applied.
#pragma once

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor {

// The framework cannot do what was asked; the text says why. Raised across the plugin
// boundary: callers catch std::exception.
class UpdateFrameworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UpdateInfo {
    std::string targetVersion;  // the version text of the release the update leads to
};

class UpdateFramework {
public:
    using Progress = std::function<void(int percent)>;

    virtual ~UpdateFramework() = default;

    // Points the framework at the feed; called once at start-up.
    virtual QCoro::Task<void> initialize(std::string feedUrl) = 0;
    // The update the feed offers on the channel (none: the default one), or none.
    virtual QCoro::Task<std::optional<UpdateInfo>> latestUpdate(std::optional<std::string> channel,
                                                                bool allowDowngrade) = 0;
    // Downloads that update, reporting progress; completes once the package is here.
    virtual QCoro::Task<void> checkAndDownload(std::optional<std::string> channel,
                                               bool allowDowngrade, Progress onProgress) = 0;
    // Installs the downloaded update and restarts the program; completes only if it cannot.
    virtual QCoro::Task<void> updateAndRestart(std::optional<std::string> channel,
                                               bool allowDowngrade) = 0;
    // Whether this platform can install a release at all; where it cannot, nothing should
    // offer an install.
    virtual bool canInstall() const { return true; }
};

}  // namespace kelmor
