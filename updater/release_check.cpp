/*
 * Builds the check the scheduler runs: each call reads the running version anew and yields the
 * feed's latest only if it supersedes that.
 */
#include "updater/release_check.h"

#include "updater/release_api.h"
#include "updater/version_compare.h"

namespace kelmor {

namespace {
// Both parameters are taken by value, so the coroutine owns them while it waits.
QCoro::Task<std::optional<std::string>> checkFeed(std::shared_ptr<ReleaseApi> api,
                                                  std::string running) {
    const std::optional<std::string> latest = co_await api->latestVersion();
    if (latest && supersedesVersion(*latest, running)) co_return latest;
    co_return std::nullopt;
}
}  // namespace

UpdaterScheduler::Check makeReleaseCheck(std::shared_ptr<ReleaseApi> api,
                                         std::function<std::string()> runningVersion) {
    return [api = std::move(api), runningVersion = std::move(runningVersion)](
               UpdaterScheduler::Progress) { return checkFeed(api, runningVersion()); };
}

}  // namespace kelmor
