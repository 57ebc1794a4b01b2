// Turns what was read from an older installation into the import's units. Stateless.
#pragma once

#include "server/features/migration/migration_plan.h"

#include <optional>

namespace kelmor {

class MigrationMapper {
public:
    // The name of the one room every old place goes into.
    static constexpr const char* kRoomName = "Umumiy";

    // Parents before their children, otherwise in the order read.
    std::vector<CategoryUnit> orderCategories(const LegacyDataset& data) const;
    // Every old place becomes a table of the one room, numbered in order from 1; no places, no
    // room.
    std::optional<RoomUnit> mapPlaces(const LegacyDataset& data) const;
};

}  // namespace kelmor
