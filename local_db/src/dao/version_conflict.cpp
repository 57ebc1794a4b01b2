/*
 * Builds the conflict error, composing its message from the same four values it keeps for callers.
 */
#include "local_db/src/dao/version_conflict.h"

#include <utility>

namespace kelmor::db {

namespace {
std::string describe(const std::string& entity, const std::string& id, std::int64_t expected,
                     std::int64_t actual) {
    return "VersionConflict(" + entity + ":" + id + ", expected=" + std::to_string(expected) +
           ", actual=" + std::to_string(actual) + ")";
}
}  // namespace

// The base class is initialised before the members, so describe reads entity and id before they
// are moved from.
VersionConflict::VersionConflict(std::string entity, std::string id, std::int64_t expected,
                                 std::int64_t actual)
    : std::runtime_error(describe(entity, id, expected, actual)), entity_(std::move(entity)),
      id_(std::move(id)), expected_(expected), actual_(actual) {}

}  // namespace kelmor::db
