// The scheduler's check against the release feed: the newest listed version when it should
// replace the running one, else none. Only compares; downloads nothing.
#pragma once

#include "updater/updater_scheduler.h"

#include <functional>
#include <memory>
#include <string>

namespace kelmor {

class ReleaseApi;

// `runningVersion` is asked at each check; an empty text (unknown) never finds an update.
UpdaterScheduler::Check makeReleaseCheck(std::shared_ptr<ReleaseApi> api,
                                         std::function<std::string()> runningVersion);

}  // namespace kelmor
