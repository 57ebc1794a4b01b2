// The updater port over the platform's update framework. Holds no state of its own: the
// framework keeps the feed, the downloaded package and the channels.
#pragma once

#include "updater/updater_port.h"

#include <memory>

namespace kelmor {

class UpdateFramework;

class UpdateFrameworkAdapter final : public UpdaterPort {
public:
    explicit UpdateFrameworkAdapter(std::shared_ptr<UpdateFramework> framework);

    // Once at start-up, before anything else uses the framework.
    QCoro::Task<void> initialize(std::string feedUrl);

    QCoro::Task<std::optional<std::string>>
    checkAndDownload(bool allowDowngrade, std::optional<std::string> channel) override;
    QCoro::Task<void> applyAndRestart(bool allowDowngrade = false,
                                      std::optional<std::string> channel = {}) override;
    bool canInstall() const override;

private:
    std::shared_ptr<UpdateFramework> framework_;
};

}  // namespace kelmor
