// How far the import got, kept in the platform preferences store so that a later run does not
// create again what an earlier one created. Its keys have no "kelmor.server." prefix.
#pragma once

#include <QCoroTask>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace kelmor {

class Preferences;

namespace migration_keys {
inline constexpr const char* kCompleted = "migration.completed";
inline constexpr const char* kIdMap = "migration.idMap";
inline constexpr const char* kDoneKeys = "migration.doneKeys";
}  // namespace migration_keys

class PrefsMigrationProgressStore {
public:
    explicit PrefsMigrationProgressStore(std::shared_ptr<Preferences> store);

    // The idempotency keys of work already done; none stored: empty.
    std::set<std::string> loadDoneKeys() const;
    // Old-data key -> id in the cloud. Absent, or not a JSON object: empty. Values that are not
    // text are written as JSON text.
    std::map<std::string, std::string> loadIdMap() const;
    // Stores the whole map again with the entry set.
    QCoro::Task<void> markMapped(std::string key, std::string id);
    QCoro::Task<void> setCompleted();

private:
    std::shared_ptr<Preferences> store_;
};

}  // namespace kelmor
