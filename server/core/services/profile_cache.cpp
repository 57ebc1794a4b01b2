#include "server/core/services/profile_cache.h"

#include "core/utils/json_parse.h"
#include "server/core/config/server_config_keys.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

// Whatever the text decodes to; discarded when it is not JSON.
OrderedJson decoded(const std::optional<std::string>& text) {
    if (!text) return OrderedJson(OrderedJson::value_t::discarded);
    return parseJsonOrDiscarded(*text);
}

std::optional<OrderedJson> objectAt(const ServerPrefs& prefs, const char* key) {
    OrderedJson value = decoded(prefs.read(key));
    if (!value.is_object()) return std::nullopt;
    return value;
}

}  // namespace

ProfileCache::ProfileCache(std::shared_ptr<Preferences> store) : prefs_(std::move(store)) {}

std::optional<OrderedJson> ProfileCache::readProfile() const {
    return objectAt(prefs_, config_keys::kCacheProfile);
}

QCoro::Task<void> ProfileCache::writeProfile(const OrderedJson& profile) {
    return prefs_.write(config_keys::kCacheProfile, profile.dump());
}

QCoro::Task<void> ProfileCache::clearProfile() {
    return prefs_.remove(config_keys::kCacheProfile);
}

OrderedJson ProfileCache::readBranches() const {
    OrderedJson value = decoded(prefs_.read(config_keys::kCacheBranches));
    if (!value.is_array()) return OrderedJson::array();
    return value;
}

QCoro::Task<void> ProfileCache::writeBranches(const OrderedJson& branches) {
    return prefs_.write(config_keys::kCacheBranches, branches.dump());
}

std::optional<OrderedJson> ProfileCache::readSettings() const {
    return objectAt(prefs_, config_keys::kCacheSettings);
}

QCoro::Task<void> ProfileCache::writeSettings(const OrderedJson& settings) {
    return prefs_.write(config_keys::kCacheSettings, settings.dump());
}

}  // namespace kelmor
