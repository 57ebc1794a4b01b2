// The names kitchen tickets and kitchen boards show for an order: its waiter, its room and its
// table. Holds nothing but the database; make one wherever names are needed.
#pragma once

#include "core/models/restaurant_table.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

namespace db {
class AppDatabase;
}

class OrderDisplayNames {
public:
    explicit OrderDisplayNames(std::shared_ptr<db::AppDatabase> database);

    // The user's trimmed name; none for an empty or unknown id or a blank name.
    QCoro::Task<std::optional<std::string>> userName(std::optional<std::string> userId) const;
    // The order's waiter, else the waiter the table names, else whoever asked.
    QCoro::Task<std::optional<std::string>>
    waiterName(std::optional<RestaurantTable> table, std::optional<std::string> waiterId,
               std::optional<std::string> requestedBy) const;
    QCoro::Task<std::optional<std::string>> roomName(std::string roomId) const;
    // "<room> -> <table>", or the table alone when no room or plain-text section names it.
    QCoro::Task<std::optional<std::string>> placeName(std::optional<RestaurantTable> table) const;
    QCoro::Task<std::optional<RestaurantTable>> findTable(std::optional<std::string> tableId) const;

    // Whether the whole text is a UUID (either case).
    static bool looksLikeId(std::string_view text);

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
