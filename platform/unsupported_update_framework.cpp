/*
 * Keeps the feed URL and makes the three update operations fail when awaited.
 */
#include "platform/unsupported_update_framework.h"

namespace kelmor {

QCoro::Task<void> UnsupportedUpdateFramework::initialize(std::string feedUrl) {
    feedUrl_ = std::move(feedUrl);
    co_return;
}

QCoro::Task<std::optional<UpdateInfo>>
UnsupportedUpdateFramework::latestUpdate(std::optional<std::string>, bool) {
    throw UpdateFrameworkError(kNotSupported);
    // Not reached, but a co_return makes this body a coroutine: the error is held in the task and
    // raises where the caller awaits it, not at the call.
    co_return std::nullopt;
}

QCoro::Task<void> UnsupportedUpdateFramework::checkAndDownload(std::optional<std::string>, bool,
                                                               Progress) {
    throw UpdateFrameworkError(kNotSupported);
    co_return;
}

QCoro::Task<void> UnsupportedUpdateFramework::updateAndRestart(std::optional<std::string>, bool) {
    throw UpdateFrameworkError(kNotSupported);
    co_return;
}

}  // namespace kelmor
