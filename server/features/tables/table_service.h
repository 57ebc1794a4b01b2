// The floor plan as terminals use it: the dining tables, with the one write here, a table's
// versioned status change, and the rooms. The layout itself only ever comes from the cloud.
// The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/enums/table_status.h"
#include "core/models/restaurant_table.h"
#include "core/models/room.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

struct TableStatusChange {
    std::string tableId;
    std::int64_t expectedVersion = 0;
    TableStatus status = TableStatus::free;
    std::optional<std::optional<std::string>> currentOrderId;  // outer: the key was sent
    std::optional<std::optional<std::int64_t>> currentGuests;
    std::optional<std::string> idempotencyKey;
};

struct TableStatusChanged {
    RestaurantTable table;
    OrderedJson tableJson;  // the record's JSON with its room filled in
    std::int64_t version = 0;
};

class TableService {
public:
    // The bus may be null: the change is stored and queued, not announced.
    TableService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus);

    // The stored JSON texts of the tables, in list order; a room id keeps that room's tables.
    QCoro::Task<std::vector<std::string>> listJson(std::optional<std::string> roomId);
    // The versioned write and its outbox entry commit together: a status the cloud never hears
    // of would stay on this branch only. Refusals: RecordNotFound, StaleVersion.
    QCoro::Task<TableStatusChanged> changeStatus(TableStatusChange change);
    QCoro::Task<std::vector<Room>> activeRooms();

private:
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
};

}  // namespace kelmor
