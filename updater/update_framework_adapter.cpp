/*
 * Forwards the window's requests to the platform's update framework. A download first asks what is
 * offered and goes on only if there is something; applying is a separate, later call. Errors from
 * the framework are not caught here.
 */
#include "updater/update_framework_adapter.h"

#include "platform/update_framework.h"

#include <stdexcept>

namespace kelmor {

std::string rollbackChannel(const std::string& version) {
    return "osx-v" + version;
}

UpdateFrameworkAdapter::UpdateFrameworkAdapter(std::shared_ptr<UpdateFramework> framework)
    : framework_(std::move(framework)) {
    // Refused at construction, so the methods below can use the pointer without checking it.
    if (!framework_) throw std::invalid_argument("the update framework is missing");
}

QCoro::Task<void> UpdateFrameworkAdapter::initialize(std::string feedUrl) {
    // A copy in the coroutine's own frame keeps the framework alive across the await, even if the
    // adapter is destroyed meanwhile. The other coroutines do the same.
    auto framework = framework_;
    co_await framework->initialize(std::move(feedUrl));
}

QCoro::Task<std::optional<std::string>>
UpdateFrameworkAdapter::checkAndDownload(bool allowDowngrade, std::optional<std::string> channel) {
    auto framework = framework_;
    const std::optional<UpdateInfo> update =
        co_await framework->latestUpdate(channel, allowDowngrade);
    if (!update) co_return std::nullopt;
    // Progress is only waited through; the window shows its own indicator meanwhile.
    UpdateFramework::Progress ignore = [](int) {};
    co_await framework->checkAndDownload(channel, allowDowngrade, std::move(ignore));
    // The version comes from the offer read before the download, not from the download itself.
    co_return std::optional<std::string>(update->targetVersion);
}

QCoro::Task<void> UpdateFrameworkAdapter::applyAndRestart(bool allowDowngrade,
                                                          std::optional<std::string> channel) {
    auto framework = framework_;
    co_await framework->updateAndRestart(std::move(channel), allowDowngrade);
}

bool UpdateFrameworkAdapter::canInstall() const {
    return framework_->canInstall();
}

}  // namespace kelmor
