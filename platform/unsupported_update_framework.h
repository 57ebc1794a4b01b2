// The update framework of a platform that has none (Linux): it keeps the feed URL it was given
// and refuses every download and installation with a clear error. It never applies anything.
#pragma once

#include "platform/update_framework.h"

namespace kelmor {

class UnsupportedUpdateFramework final : public UpdateFramework {
public:
    // The text every refused operation raises.
    static constexpr const char* kNotSupported =
        "updates cannot be downloaded or applied on this platform; install the new release "
        "by hand";

    QCoro::Task<void> initialize(std::string feedUrl) override;
    QCoro::Task<std::optional<UpdateInfo>> latestUpdate(std::optional<std::string> channel,
                                                        bool allowDowngrade) override;
    QCoro::Task<void> checkAndDownload(std::optional<std::string> channel, bool allowDowngrade,
                                       Progress onProgress) override;
    QCoro::Task<void> updateAndRestart(std::optional<std::string> channel,
                                       bool allowDowngrade) override;
    bool canInstall() const override { return false; }

    const std::string& feedUrl() const { return feedUrl_; }

private:
    std::string feedUrl_;
};

}  // namespace kelmor
