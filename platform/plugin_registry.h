// The seam between the app library and the platform: the host registers its platform plugins
// here by name, and the app reaches each only through its small interface declared in platform/.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace kelmor {

class PluginRegistry {
public:
    template <typename T> void add(const std::string& name, std::shared_ptr<T> plugin) {
        plugins_[name] = std::static_pointer_cast<void>(std::move(plugin));
    }

    // The plugin registered under the name, or null. The caller names the interface the
    // name stands for (each name has one interface).
    template <typename T> std::shared_ptr<T> get(const std::string& name) const {
        auto it = plugins_.find(name);
        return it == plugins_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    bool has(const std::string& name) const { return plugins_.count(name) != 0; }

private:
    std::map<std::string, std::shared_ptr<void>> plugins_;
};

// Names under which the host registers its plugins.
namespace plugin_names {
inline constexpr const char* kConnectivity = "connectivity";
inline constexpr const char* kFilePicker = "file_picker";
inline constexpr const char* kSecureStorage = "secure_storage";
inline constexpr const char* kZeroconf = "zeroconf";
inline constexpr const char* kAppVersion = "app_version";
inline constexpr const char* kScreenInfo = "screen_info";
inline constexpr const char* kPreferences = "preferences";
inline constexpr const char* kSqlite = "sqlite";
inline constexpr const char* kSystemTray = "system_tray";
inline constexpr const char* kWindowManager = "window_manager";
}  // namespace plugin_names

}  // namespace kelmor
