/*
 * Passes single-key changes and the migration flag on to the shared store. Each coroutine first
 * copies the store pointer into its own frame, since after a suspension the members may be gone.
 */
#include "server/core/config/server_prefs.h"

#include "server/core/config/server_config_keys.h"

namespace kelmor {

QCoro::Task<void> ServerPrefs::write(std::string key, std::string value) {
    const std::shared_ptr<Preferences> store = store_;
    co_await store->setString(std::move(key), std::move(value));
}

QCoro::Task<void> ServerPrefs::remove(std::string key) {
    const std::shared_ptr<Preferences> store = store_;
    co_await store->remove(std::move(key));
}

bool ServerPrefs::migrated() const {
    // An absent flag counts as not migrated.
    return store_->getBool(config_keys::kMigratedToPrefs).value_or(false);
}

QCoro::Task<void> ServerPrefs::markMigrated() {
    const std::shared_ptr<Preferences> store = store_;
    co_await store->setBool(config_keys::kMigratedToPrefs, true);
}

}  // namespace kelmor
