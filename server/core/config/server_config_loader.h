// Reading the configuration from the two platform stores: the one-time move of settings that
// an installation kept in the secure storage, the machine's identity (device id and serial,
// made once and kept through logouts and wipes), then the settings of the preferences.
#pragma once

#include "server/core/config/server_config.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class Preferences;
class SecureStorage;
class ServerPrefs;

// The settings as the stores hold them now. Fails with the secure storage's error when the
// device id or serial cannot be read or written: an unreadable store must never make a new id.
QCoro::Task<ServerConfig> loadServerConfig(std::shared_ptr<SecureStorage> secure,
                                           std::shared_ptr<Preferences> preferences);

// Moves the old keys to the preferences until it once completes; a failure is logged and the
// next load carries on where this one stopped. Never fails.
QCoro::Task<void> migrateConfigToPrefs(SecureStorage& secure, ServerPrefs& prefs);

// The stored device id; made (version 4 UUID) and stored when there is none.
QCoro::Task<std::string> ensureDeviceId(SecureStorage& secure);
// The stored device serial; derived from the device id and stored when absent or empty.
QCoro::Task<std::string> ensureVkSerial(SecureStorage& secure, std::string deviceId);
// The stored device serial, none when absent or empty.
QCoro::Task<std::optional<std::string>> readVkSerial(SecureStorage& secure);
// "VK-" and the first 12 characters of the id without its dashes, upper-cased.
std::string vkSerialFor(std::string_view deviceId);

}  // namespace kelmor
