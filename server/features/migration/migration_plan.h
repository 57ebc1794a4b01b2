// The work of one import of an older installation's data, and how it went.
#pragma once

#include "api_client/src/models/requests/create_back_office_room_request.h"
#include "server/features/migration/legacy_data.h"

#include <string>
#include <vector>

namespace kelmor {

struct CategoryUnit {
    LegacyCategory category;
};

struct TableSpec {
    std::string number;
};

// One room to create in the back office with the tables that go into it.
struct RoomUnit {
    CreateBackOfficeRoomRequest room;
    std::vector<TableSpec> tables;
};

struct MigrationPlan {
    std::vector<CategoryUnit> categories;  // in creation order
    std::vector<CategoryUnit> secondary;   // always empty
    std::vector<RoomUnit> rooms;
};

struct MigrationReport {
    int created = 0;
    int skipped = 0;
    std::vector<std::string> errors;
};

}  // namespace kelmor
