#include "server/features/migration/migration_mapper.h"

#include <set>

namespace kelmor {

std::vector<CategoryUnit> MigrationMapper::orderCategories(const LegacyDataset& data) const {
    std::vector<CategoryUnit> ordered;
    std::set<std::string> placed;
    std::set<std::string> known;
    for (const LegacyCategory& c : data.categories)
        known.insert(c.key);
    // Rounds until nothing more can be placed; a parent that is missing or part of a cycle
    // leaves its children to the end, in the order read.
    bool progress = true;
    while (progress && ordered.size() < data.categories.size()) {
        progress = false;
        for (const LegacyCategory& c : data.categories) {
            if (placed.count(c.key)) continue;
            const bool parentReady =
                c.parentKey.empty() || placed.count(c.parentKey) || !known.count(c.parentKey);
            if (!parentReady) continue;
            ordered.push_back(CategoryUnit{c});
            placed.insert(c.key);
            progress = true;
        }
    }
    for (const LegacyCategory& c : data.categories) {
        if (!placed.count(c.key)) ordered.push_back(CategoryUnit{c});
    }
    return ordered;
}

std::optional<RoomUnit> MigrationMapper::mapPlaces(const LegacyDataset& data) const {
    if (data.places.empty()) return std::nullopt;
    RoomUnit unit{.room = CreateBackOfficeRoomRequest{.name = kRoomName}};
    for (std::size_t i = 0; i < data.places.size(); ++i)
        unit.tables.push_back(TableSpec{std::to_string(i + 1)});
    return unit;
}

}  // namespace kelmor
