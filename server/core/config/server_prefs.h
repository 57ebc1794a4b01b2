// The text layer over the platform preferences store that every component keeping a setting
// reads and writes single keys through. Reads answer at once from the store's in-memory copy;
// writes and removals complete once persisted and raise the store's error otherwise.
#pragma once

#include "platform/preferences.h"

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class ServerPrefs {
public:
    explicit ServerPrefs(std::shared_ptr<Preferences> store) : store_(std::move(store)) {}

    // The text under the key (a stored switch as "true" or "false"); none when absent.
    std::optional<std::string> read(const std::string& key) const { return store_->getString(key); }
    // The store is held until the write completes, whoever drops this object meanwhile.
    QCoro::Task<void> write(std::string key, std::string value);
    QCoro::Task<void> remove(std::string key);

    // Whether the settings once kept in the secure storage have been moved here.
    bool migrated() const;
    QCoro::Task<void> markMigrated();

    const std::shared_ptr<Preferences>& store() const { return store_; }

private:
    std::shared_ptr<Preferences> store_;
};

}  // namespace kelmor
