/*
 * Asks the cloud endpoints for their lists and turns each into a map from a comparable text key to
 * the cloud id. Nothing is cached, so each call asks the cloud again, and a failed request is
 * raised to the caller.
 */
#include "server/features/migration/cloud_migration_lookup.h"

#include "api_client/src/endpoints/menu_endpoint.h"
#include "api_client/src/endpoints/place_endpoint.h"

namespace kelmor {

CloudMigrationLookup::CloudMigrationLookup(std::shared_ptr<MenuEndpoint> menu,
                                           std::shared_ptr<PlaceEndpoint> places)
    : menu_(std::move(menu)), places_(std::move(places)) {}

QCoro::Task<std::map<std::string, std::string>> CloudMigrationLookup::existingCategories() const {
    std::map<std::string, std::string> found;
    const std::vector<CategoryDto> categories = co_await menu_->categories();
    // A category "Tea" under parent "c1" gets the key "Tea c1"; without a parent the key is "Tea "
    // with the trailing space. Of two equal keys the later one wins.
    for (const CategoryDto& c : categories)
        found[c.name + " " + c.parentId.value_or("")] = c.id;
    co_return found;
}

QCoro::Task<std::map<std::string, std::string>> CloudMigrationLookup::existingRooms() const {
    std::map<std::string, std::string> found;
    const std::vector<RoomDto> rooms = co_await places_->rooms();
    for (const RoomDto& r : rooms)
        found[r.name] = r.id;
    co_return found;
}

QCoro::Task<std::map<std::string, std::string>>
CloudMigrationLookup::existingTables(std::string roomId) const {
    std::map<std::string, std::string> found;
    const std::vector<PlaceTableDto> tables = co_await places_->tables(std::move(roomId));
    // The number becomes plain decimal text, so table 7 is found under "7", the same form the
    // mapper gives a planned table's number.
    for (const PlaceTableDto& t : tables)
        found[std::to_string(t.number)] = t.id;
    co_return found;
}

}  // namespace kelmor
