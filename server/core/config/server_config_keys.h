// The names under which the server keeps its settings: the preferences keys (text values) and
// the secure-storage keys of the machine's identity. Other components' keys live with them.
#pragma once

namespace kelmor::config_keys {

inline constexpr const char* kPort = "kelmor.server.port";
inline constexpr const char* kHost = "kelmor.server.host";
inline constexpr const char* kBranchId = "kelmor.server.branchId";
inline constexpr const char* kCloudWsUrl = "kelmor.server.cloudWsUrl";
inline constexpr const char* kOutboxDrainSec = "kelmor.server.outboxDrainSec";
inline constexpr const char* kCloudPullSec = "kelmor.server.cloudPullSec";
inline constexpr const char* kWsHeartbeatSec = "kelmor.server.wsHeartbeatSec";
inline constexpr const char* kLockTtlSec = "kelmor.server.lockTtlSec";
inline constexpr const char* kIdempotencyHr = "kelmor.server.idempotencyHr";
inline constexpr const char* kKdsActiveMaxAgeHr = "kelmor.server.kdsActiveMaxAgeHr";
inline constexpr const char* kPrinters = "kelmor.server.printers";
inline constexpr const char* kOnlyPin = "kelmor.server.onlyPin";
inline constexpr const char* kFiscalMandatory = "kelmor.server.fiscalMandatory";
inline constexpr const char* kPreReceiptEnabled = "kelmor.server.preReceiptEnabled";
inline constexpr const char* kForceCloseOrders = "kelmor.server.forceCloseOrders";
inline constexpr const char* kShopPhone = "kelmor.server.shopPhone";
inline constexpr const char* kLocale = "kelmor.server.locale";
inline constexpr const char* kCacheProfile = "kelmor.server.cache.profile";
inline constexpr const char* kCacheBranches = "kelmor.server.cache.branches";
inline constexpr const char* kCacheSettings = "kelmor.server.cache.settings";
inline constexpr const char* kThemeMode = "kelmor.server.themeMode";
// A boolean value, not text: whether the settings once kept in the secure storage were moved.
inline constexpr const char* kMigratedToPrefs = "kelmor.server.migratedToPrefs";

// Secure storage.
inline constexpr const char* kDeviceId = "kelmor.server.deviceId";
inline constexpr const char* kVkSerial = "kelmor.server.vkSerial";

}  // namespace kelmor::config_keys
