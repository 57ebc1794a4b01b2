/*
 * Reads tables and rooms for the terminals and changes a table's status. A status change runs as
 * one closure in a transaction: find the table, apply the change to a copy, update it against the
 * expected version, queue the outbox entry. Control returns to the coroutine after the commit,
 * which then announces the change and fills in the JSON for the answer. The outbox entry and the
 * announcement share one payload builder, so the cloud and the terminals get the same fields.
 */
#include "server/features/tables/table_service.h"

#include "core/enums/enum_traits.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"
#include "server/features/write_path.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

// A table without an order gets an explicit null, so the key is present either way. The version is
// passed in because it is the number the update returned.
OrderedJson changePayload(const RestaurantTable& t, std::int64_t version) {
    return OrderedJson{
        {"tableId", t.id},
        {"status", enumName(t.status)},
        {"currentOrderId", t.currentOrderId ? OrderedJson(*t.currentOrderId) : OrderedJson()},
        {"version", version}};
}

TableStatusChanged writeStatusChange(db::Db& c, const TableStatusChange& change,
                                     const DateTime& now) {
    const db::RestaurantTablesDao tables;
    const std::optional<RestaurantTable> stored = tables.findById(c, change.tableId);
    if (!stored) throw RecordNotFound("Table " + change.tableId + " not found");
    TableStatusChanged done;
    done.table = stored->copyWith([&](RestaurantTable& t) {
        t.status = change.status;
        // An unsent key keeps the stored order; a key sent as null has a filled outer optional and
        // an empty inner one, and clears it. The guests below follow the same rule.
        if (change.currentOrderId) t.currentOrderId = *change.currentOrderId;
        if (change.currentGuests) t.currentGuests = *change.currentGuests;
        t.updatedAt = now;
    });
    try {
        done.version = tables.updateWithVersion(c, change.expectedVersion, done.table);
    } catch (const db::VersionConflict& e) {
        // Turns the database's conflict into a refusal carrying both versions, such as 4 expected
        // and 5 stored. Thrown before the enqueue, it leaves no outbox entry.
        throw StaleVersion("Version conflict on table " + change.tableId, e.expected(), e.actual());
    }
    db::OutboxEnqueueOptions options;
    options.idempotencyKey = change.idempotencyKey;
    db::OutboxDao{}.enqueue(c, db::outbox::kTableStatus, change.tableId, db::outbox::kPatch,
                            changePayload(done.table, done.version).dump(), options);
    return done;
}

}  // namespace

TableService::TableService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus)
    : database_(std::move(database)), bus_(std::move(bus)) {}

QCoro::Task<std::vector<std::string>> TableService::listJson(std::optional<std::string> roomId) {
    auto read = [roomId](db::Db& c) { return db::RestaurantTablesDao{}.listAllJson(c, roomId); };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<TableStatusChanged> TableService::changeStatus(TableStatusChange change) {
    // Taken before the write is queued, so updatedAt does not depend on how long the database
    // worker is busy.
    const DateTime now = DateTime::now();
    auto write = [change, now](db::Db& c) { return writeStatusChange(c, change, now); };
    auto writing = database_->transaction(std::move(write));
    TableStatusChanged done = co_await std::move(writing);
    // A refusal or failed commit throws out of the await above, so it never gets here.
    announce(bus_.get(), WsEventType::tableStatusChanged, changePayload(done.table, done.version));
    done.tableJson = db::RestaurantTablesDao::normalizedJson(done.table);
    co_return done;
}

QCoro::Task<std::vector<Room>> TableService::activeRooms() {
    auto read = [](db::Db& c) { return db::RoomsDao{}.listActive(c); };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

}  // namespace kelmor
