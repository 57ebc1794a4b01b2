/*
 * Keeps the given version and build number, moving both strings in.
 */
#include "platform/app_version.h"

#include <utility>

namespace kelmor {

FixedAppVersion::FixedAppVersion(std::string version, std::string buildNumber)
    : version_(std::move(version)), buildNumber_(std::move(buildNumber)) {}

}  // namespace kelmor
