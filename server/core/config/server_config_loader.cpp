/*
 * Loads the configuration in a fixed order: settings still in the secure storage move out first,
 * then the device id and the serial derived from it are ensured, and the preferences are read
 * last, so values moved during a load already count in it. Errors are handled in two ways: the
 * move logs them and lets the load go on, while the identity steps pass them to the caller.
 */
#include "server/core/config/server_config_loader.h"

#include "core/utils/logger.h"
#include "core/utils/uuid.h"
#include "platform/secure_storage.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/config/server_prefs.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace kelmor {

namespace {

const Logger kServerConfigLoaderLog{"server.config_migration"};

// In this order; the identity, the tokens and the fiscal secrets stay where they are.
constexpr const char* kMovedKeys[] = {
    config_keys::kBranchId,       config_keys::kPort,           config_keys::kHost,
    config_keys::kCloudWsUrl,     config_keys::kOutboxDrainSec, config_keys::kCloudPullSec,
    config_keys::kWsHeartbeatSec, config_keys::kLockTtlSec,     config_keys::kIdempotencyHr,
    config_keys::kPrinters,       config_keys::kOnlyPin,        config_keys::kPreReceiptEnabled,
    config_keys::kLocale,         config_keys::kCacheBranches,  config_keys::kCacheSettings,
    config_keys::kCacheProfile,   config_keys::kThemeMode,
};

QCoro::Task<void> moveKeys(SecureStorage& secure, ServerPrefs& prefs) {
    for (const char* key : kMovedKeys) {
        auto value = co_await secure.read(key);
        if (!value) continue;
        // Written before it is removed: a failure between the two leaves the value in both stores
        // and the next run writes it again, whereas the reverse order could lose it.
        co_await prefs.write(key, std::move(*value));
        co_await secure.remove(key);
    }
    // Reached only when no key threw. After a partial move the flag stays unset, and the next run
    // skips the keys already moved because the secure storage no longer has them.
    co_await prefs.markMigrated();
}

}  // namespace

QCoro::Task<void> migrateConfigToPrefs(SecureStorage& secure, ServerPrefs& prefs) {
    if (prefs.migrated()) co_return;
    std::string failure;
    try {
        co_await moveKeys(secure, prefs);
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    kServerConfigLoaderLog.warning("config→prefs migration failed (best-effort): " + failure,
                                   failure);
}

QCoro::Task<std::string> ensureDeviceId(SecureStorage& secure) {
    auto stored = co_await secure.read(config_keys::kDeviceId);
    // An empty id is no identity: terminals and discovery could not tell this server apart.
    if (stored && !stored->empty()) co_return std::move(*stored);
    std::string made = newUuid();
    // Stored before it is returned, so when the write throws, no caller goes on with an id that
    // the next start would not find.
    co_await secure.write(config_keys::kDeviceId, made);
    co_return made;
}

// For example "1a2b3c4d-5e6f-4a7b" gives "VK-1A2B3C4D5E6F": eight characters before the dash and
// four after it make twelve. A shorter id gives a shorter serial, without padding.
std::string vkSerialFor(std::string_view deviceId) {
    std::string digits;
    for (char c : deviceId) {
        if (c == '-') continue;
        digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (digits.size() == 12) break;
    }
    return "VK-" + digits;
}

QCoro::Task<std::string> ensureVkSerial(SecureStorage& secure, std::string deviceId) {
    auto stored = co_await secure.read(config_keys::kVkSerial);
    // A stored serial wins even if it no longer matches the device id passed in; the derivation
    // only fills a gap.
    if (stored && !stored->empty()) co_return std::move(*stored);
    std::string serial = vkSerialFor(deviceId);
    co_await secure.write(config_keys::kVkSerial, serial);
    co_return serial;
}

QCoro::Task<std::optional<std::string>> readVkSerial(SecureStorage& secure) {
    auto stored = co_await secure.read(config_keys::kVkSerial);
    if (!stored || stored->empty()) co_return std::nullopt;
    co_return stored;
}

QCoro::Task<ServerConfig> loadServerConfig(std::shared_ptr<SecureStorage> secure,
                                           std::shared_ptr<Preferences> preferences) {
    ServerPrefs prefs(std::move(preferences));
    co_await migrateConfigToPrefs(*secure, prefs);
    std::string deviceId = co_await ensureDeviceId(*secure);
    co_await ensureVkSerial(*secure, deviceId);
    co_return ServerConfig::fromPreferences(prefs, std::move(deviceId));
}

}  // namespace kelmor
