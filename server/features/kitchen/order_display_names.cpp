/*
 * Finds users, rooms and tables by id and turns them into names fit for display, treating a blank
 * name as no name. waiterName and placeName fall back from one source to the next until one gives
 * text. Both take a table that is already loaded, so callers run findTable first and share its
 * result.
 */
#include "server/features/kitchen/order_display_names.h"

#include "core/utils/text.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"

#include <regex>

namespace kelmor {

namespace {

// Makes blank text and missing text look the same, so each fallback has one test to do: "  Hall "
// gives "Hall", and "   " gives none.
std::optional<std::string> trimmedOrNone(std::string_view text) {
    const std::string_view trimmed = trimWhitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

OrderDisplayNames::OrderDisplayNames(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

// Checks only the 8-4-4-4-12 pattern of hex digits, not the UUID's version. The expression is
// static because compiling a regex on each call is costly.
bool OrderDisplayNames::looksLikeId(std::string_view text) {
    static const std::regex idRe("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                                 "[0-9a-fA-F]{12}$");
    return std::regex_match(text.begin(), text.end(), idRe);
}

QCoro::Task<std::optional<std::string>>
OrderDisplayNames::userName(std::optional<std::string> userId) const {
    if (!userId || userId->empty()) co_return std::nullopt;
    auto find = [id = *userId](db::Db& c) { return db::UsersDao{}.findById(c, id); };
    auto finding = database_->run(std::move(find));
    const std::optional<User> user = co_await std::move(finding);
    if (!user) co_return std::nullopt;
    co_return trimmedOrNone(user->name);
}

QCoro::Task<std::optional<std::string>>
OrderDisplayNames::waiterName(std::optional<RestaurantTable> table,
                              std::optional<std::string> waiterId,
                              std::optional<std::string> requestedBy) const {
    auto ofWaiter = userName(std::move(waiterId));
    // Each source is asked only if the one before gave no name, so the requester is read from the
    // database only as a last resort.
    if (std::optional<std::string> name = co_await std::move(ofWaiter)) co_return name;
    if (table && table->waiterName) {
        if (std::optional<std::string> name = trimmedOrNone(*table->waiterName)) co_return name;
    }
    auto ofRequester = userName(std::move(requestedBy));
    co_return co_await std::move(ofRequester);
}

QCoro::Task<std::optional<std::string>> OrderDisplayNames::roomName(std::string roomId) const {
    if (roomId.empty()) co_return std::nullopt;
    auto find = [roomId](db::Db& c) { return db::RoomsDao{}.findById(c, roomId); };
    auto finding = database_->run(std::move(find));
    const std::optional<Room> room = co_await std::move(finding);
    if (!room) co_return std::nullopt;
    co_return trimmedOrNone(room->name);
}

QCoro::Task<std::optional<std::string>>
OrderDisplayNames::placeName(std::optional<RestaurantTable> table) const {
    if (!table) co_return std::nullopt;
    // The section may hold a room id or plain text. Without a roomId it is first tried as an id.
    const std::string section(trimWhitespace(table->section));
    auto naming = roomName(table->roomId ? *table->roomId : section);
    std::optional<std::string> prefix = co_await std::move(naming);
    // If no room was found, the section serves as the prefix unless it looks like an id: "Terrace"
    // is shown, while a UUID of an unknown room is not.
    if (!prefix && !section.empty() && !looksLikeId(section)) prefix = section;
    if (!prefix) co_return table->placeName();
    co_return *prefix + " -> " + table->placeName();
}

QCoro::Task<std::optional<RestaurantTable>>
OrderDisplayNames::findTable(std::optional<std::string> tableId) const {
    // No id means no table, and the database is not asked.
    if (!tableId || tableId->empty()) co_return std::nullopt;
    auto find = [id = *tableId](db::Db& c) { return db::RestaurantTablesDao{}.findById(c, id); };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

}  // namespace kelmor
