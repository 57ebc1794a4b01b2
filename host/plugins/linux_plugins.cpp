#include "host/plugins/linux_plugins.h"

#include "host/plugins/avahi_zeroconf_registrar.h"
#include "host/plugins/file_secure_storage.h"
#include "host/plugins/ini_preferences.h"
#include "host/plugins/linux_connectivity_monitor.h"
#include "host/plugins/qt_file_picker.h"
#include "platform/app_version.h"
#include "platform/file_picker.h"
#include "platform/plugin_registry.h"

#include <QStandardPaths>

#include <cstdio>
#include <memory>

namespace kelmor {

namespace {

std::string fileIn(QStandardPaths::StandardLocation location, const char* relative) {
    const QString folder = QStandardPaths::writableLocation(location);
    return folder.isEmpty() ? std::string() : folder.toStdString() + "/" + relative;
}
}  // namespace

std::string preferencesFilePath() {
    return fileIn(QStandardPaths::AppConfigLocation, "preferences.ini");
}

std::string secureStorageFilePath() {
    return fileIn(QStandardPaths::AppDataLocation, "secure/secure_storage.json");
}

void registerLinuxPlugins(PluginRegistry& registry) {
    // Without a home folder there is nowhere to keep them; the app then finds no plugin under
    // the name and reports it.
    if (const std::string path = preferencesFilePath(); !path.empty()) {
        registry.add<Preferences>(plugin_names::kPreferences,
                                  std::make_shared<IniPreferences>(path));
    } else {
        std::fprintf(stderr, "no configuration folder: the preferences store is unavailable\n");
    }
    if (const std::string path = secureStorageFilePath(); !path.empty()) {
        registry.add<SecureStorage>(plugin_names::kSecureStorage,
                                    std::make_shared<FileSecureStorage>(path));
    } else {
        std::fprintf(stderr, "no data folder: the secure storage is unavailable\n");
    }
    registry.add<ZeroconfRegistrar>(plugin_names::kZeroconf,
                                    std::make_shared<AvahiZeroconfRegistrar>());
    registry.add<ConnectivityMonitor>(plugin_names::kConnectivity,
                                      std::make_shared<LinuxConnectivityMonitor>());
    // The project's version as the build knew it; no build number is kept.
    registry.add<AppVersion>(plugin_names::kAppVersion,
                             std::make_shared<FixedAppVersion>(KELMOR_VERSION));
    registry.add<FilePicker>(plugin_names::kFilePicker, std::make_shared<QtFilePicker>());
    // No system tray: the program quits with its last window, so a tray icon would keep
    // nothing alive.
}

}  // namespace kelmor
