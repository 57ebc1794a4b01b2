/*
 * Reads and writes the import's progress as three preference entries: a list of done keys, an id
 * map held as one JSON text, and a completed flag. Missing or unreadable progress loads as empty,
 * so the import starts afresh instead of failing.
 */
#include "server/features/migration/prefs_migration_progress_store.h"

#include "core/utils/json_parse.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

namespace kelmor {

PrefsMigrationProgressStore::PrefsMigrationProgressStore(std::shared_ptr<Preferences> store)
    : store_(std::move(store)) {}

std::set<std::string> PrefsMigrationProgressStore::loadDoneKeys() const {
    const auto keys = store_->getStringList(migration_keys::kDoneKeys);
    if (!keys) return {};
    return std::set<std::string>(keys->begin(), keys->end());
}

std::map<std::string, std::string> PrefsMigrationProgressStore::loadIdMap() const {
    std::map<std::string, std::string> map;
    const auto stored = store_->getString(migration_keys::kIdMap);
    if (!stored) return map;
    const OrderedJson parsed = parseJsonOrDiscarded(*stored);
    if (parsed.is_discarded() || !parsed.is_object()) return map;
    for (const auto& item : parsed.items()) {
        const OrderedJson& value = item.value();
        // A text value is taken without its JSON quotes; a number such as 42 becomes "42".
        map[item.key()] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    return map;
}

QCoro::Task<void> PrefsMigrationProgressStore::markMapped(std::string key, std::string id) {
    // The map is read back from the store first, so entries from earlier runs survive the rewrite.
    // A key already present gets the new id.
    std::map<std::string, std::string> map = loadIdMap();
    map[key] = std::move(id);
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : map)
        out[k] = v;
    co_await store_->setString(migration_keys::kIdMap, out.dump());
}

QCoro::Task<void> PrefsMigrationProgressStore::setCompleted() {
    co_await store_->setBool(migration_keys::kCompleted, true);
}

}  // namespace kelmor
