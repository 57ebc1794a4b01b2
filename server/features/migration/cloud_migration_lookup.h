// What the cloud already holds of what the import would create, so that nothing is created
// twice: categories by name and parent, rooms by name, a room's tables by number.
#pragma once

#include <QCoroTask>

#include <map>
#include <memory>
#include <string>

namespace kelmor {

class MenuEndpoint;
class PlaceEndpoint;

class CloudMigrationLookup {
public:
    CloudMigrationLookup(std::shared_ptr<MenuEndpoint> menu, std::shared_ptr<PlaceEndpoint> places);

    // name + " " + parent id (empty without a parent) -> id.
    QCoro::Task<std::map<std::string, std::string>> existingCategories() const;
    // name -> id.
    QCoro::Task<std::map<std::string, std::string>> existingRooms() const;
    // table number -> id, of the room's tables.
    QCoro::Task<std::map<std::string, std::string>> existingTables(std::string roomId) const;

private:
    std::shared_ptr<MenuEndpoint> menu_;
    std::shared_ptr<PlaceEndpoint> places_;
};

}  // namespace kelmor
