// What the host registers: both stores under their names, each in its own folder of the user's
// configuration and data folders, and the secrets only in the secure one.
#include "host/plugins/linux_plugins.h"

#include "host/plugins/tests/file_test_support.h"
#include "platform/app_version.h"
#include "platform/file_picker.h"
#include "platform/plugin_registry.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>

#include <map>
#include <optional>

using namespace kelmor;

namespace {

// Points the user's configuration and data folders into a temporary folder for one test.
class ScopedUserFolders {
public:
    // Saves both variables before changing them. A variable that is not set is kept as nullopt,
    // apart from one set to an empty text, because the two are restored differently.
    explicit ScopedUserFolders(const test::TempDir& dir) {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            saved_[name] = qEnvironmentVariableIsSet(name)
                               ? std::optional<QByteArray>(qgetenv(name))
                               : std::nullopt;
        }
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.file("config")));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.file("data")));
    }
    // Puts each variable back as it was: set again if it had a value, even an empty one, and
    // removed if it did not exist. Otherwise later tests in the process would use a deleted
    // folder.
    ~ScopedUserFolders() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }
    // A copy would restore the variables a second time, possibly over a later change.
    ScopedUserFolders(const ScopedUserFolders&) = delete;
    ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

private:
    std::map<std::string, std::optional<QByteArray>> saved_;
};

}  // namespace

TEST(LinuxPlugins, RegistersBothStoresAndKeepsSecretsOutOfThePreferences) {
    test::TempDir dir;
    // Declared after the temporary folder and before the registry, so on leaving the test the
    // registry goes first, then the variables are restored, and the folder goes last.
    ScopedUserFolders folders(dir);
    const std::string app = QCoreApplication::applicationName().toStdString();
    const std::string preferencesFile = dir.file("config/" + app + "/preferences.ini");
    const std::string secureFolder = dir.file("data/" + app + "/secure");
    // Both paths have to follow the variables as they are now, so a path worked out before the
    // change would fail here.
    EXPECT_EQ(preferencesFilePath(), preferencesFile);
    EXPECT_EQ(secureStorageFilePath(), secureFolder + "/secure_storage.json");

    PluginRegistry registry;
    registerLinuxPlugins(registry);
    auto preferences = registry.get<Preferences>(plugin_names::kPreferences);
    auto secure = registry.get<SecureStorage>(plugin_names::kSecureStorage);
    // The stores are used through these pointers below, so the test has to stop if one is missing.
    ASSERT_NE(preferences, nullptr);
    ASSERT_NE(secure, nullptr);

    // The keys and values are distinctive enough that finding one in the preferences text means it
    // was really written there.
    const std::map<std::string, std::string> secrets{
        {"kelmor.server.deviceId", "3f2b9c4e-8a1d-4e6f-9b7a-2c5d8e1f0a3b"},
        {"kelmor.server.vkSerial", "VK-3F2B9C4E8A1D"},
        {"kelmor.cloud.accessToken", "access-secret-41c7"},
        {"kelmor.cloud.refreshToken", "refresh-secret-93ad"},
        {"kelmor.cloud.accessExpiry", "2026-03-01T14:05:09.120"},
        {"fds_secret_key", "fds-secret-5e0b"},
        {"fds_factory_id", "FM-000123"},
    };
    test::runTask(preferences->load());
    for (const auto& [key, value] : secrets)
        test::runTask(secure->write(key, value));
    // Ordinary settings, so that the preferences file exists and has content to search.
    test::runTask(preferences->setString("kelmor.server.port", "28080"));
    test::runTask(preferences->setBool("kelmor.server.migratedToPrefs", true));

    EXPECT_EQ(test::modeText(secureFolder + "/secure_storage.json"), "600");
    EXPECT_EQ(test::modeText(secureFolder), "700");
    const auto preferencesText = test::fileText(preferencesFile);
    ASSERT_TRUE(preferencesText.has_value());
    // Shows that the right file was read and that values appear in it as plain text. Without this,
    // the searches below could find nothing for the wrong reason.
    EXPECT_NE(preferencesText->find("28080"), std::string::npos);
    for (const auto& [key, value] : secrets) {
        SCOPED_TRACE(key);
        EXPECT_EQ(preferencesText->find(key), std::string::npos);
        EXPECT_EQ(preferencesText->find(value), std::string::npos);
        // The search of the text could miss a key written in an escaped form; asking the store
        // itself covers that.
        EXPECT_FALSE(preferences->contains(key));
    }
}

TEST(LinuxPlugins, ReportsTheProjectVersionAndOffersAFilePicker) {
    test::TempDir dir;
    // Registration may look up the user's folders, so they are redirected here too, although this
    // test stores nothing.
    ScopedUserFolders folders(dir);
    PluginRegistry registry;
    registerLinuxPlugins(registry);
    auto version = registry.get<AppVersion>(plugin_names::kAppVersion);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->version(), KELMOR_PROJECT_VERSION);
    // If the build passed an empty version, the comparison above would still hold, so this is
    // checked separately.
    EXPECT_FALSE(version->version().empty());
    EXPECT_TRUE(registry.get<FilePicker>(plugin_names::kFilePicker));
    // Nothing would call a tray: the program ends with its window.
    EXPECT_FALSE(registry.has(plugin_names::kSystemTray));
}
