#include "server/rest/routes/tables_routes.h"

#include "core/models/restaurant_table.h"
#include "core/models/room.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/version_conflict.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_integers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await (GCC 12 and temporaries of a co_await
// expression).

namespace {

using Context = std::shared_ptr<const TablesRoutesDeps>;

struct StatusChange {
    std::string tableId;
    std::int64_t expectedVersion = 0;
    TableStatus status = TableStatus::free;
    std::optional<std::optional<std::string>> currentOrderId;  // outer: the key was sent
    std::optional<std::optional<std::int64_t>> currentGuests;
    std::optional<std::string> idempotencyKey;
};

struct StatusChanged {
    RestaurantTable table;
    std::int64_t version = 0;
};

TableStatus parseStatus(const OrderedJson& body) {
    const auto it = body.find("status");
    if (it == body.end() || !it->is_string())
        throw ApiException::badRequest("status field required");
    const std::string& text = it->get_ref<const std::string&>();
    const std::optional<TableStatus> status = enumFromName<TableStatus>(text);
    if (!status) throw ApiException::badRequest("Unknown table status " + text);
    return *status;
}

// The checks of a request, in the order terminals rely on: the version guard before the body,
// the body before the table.
StatusChange readStatusChange(const HttpRequest& request) {
    StatusChange change;
    change.tableId = request.param("id");
    change.expectedVersion = requireIfMatch(request).version;
    const OrderedJson body = readJsonBody(request);
    change.status = parseStatus(body);
    if (body.contains("currentOrderId")) change.currentOrderId = bodyText(body, "currentOrderId");
    if (body.contains("currentGuests"))
        change.currentGuests = bodyTruncatedInteger(body, "currentGuests");
    change.idempotencyKey = request.header("idempotency-key");
    return change;
}

OrderedJson changePayload(const StatusChanged& done) {
    const RestaurantTable& t = done.table;
    return OrderedJson{
        {"tableId", t.id},
        {"status", enumName(t.status)},
        {"currentOrderId", t.currentOrderId ? OrderedJson(*t.currentOrderId) : OrderedJson()},
        {"version", done.version}};
}

// The versioned write and its outbox entry commit together: a status the cloud never hears
// of would stay on this branch only.
StatusChanged writeStatusChange(db::Db& c, const StatusChange& change, const DateTime& now) {
    const db::RestaurantTablesDao tables;
    const std::optional<RestaurantTable> stored = tables.findById(c, change.tableId);
    if (!stored) throw ApiException::notFound("Table " + change.tableId + " not found");
    StatusChanged done;
    done.table = stored->copyWith([&](RestaurantTable& t) {
        t.status = change.status;
        if (change.currentOrderId) t.currentOrderId = *change.currentOrderId;
        if (change.currentGuests) t.currentGuests = *change.currentGuests;
        t.updatedAt = now;
    });
    try {
        done.version = tables.updateWithVersion(c, change.expectedVersion, done.table);
    } catch (const db::VersionConflict& e) {
        throw ApiException::preconditionFailed(
            "Version conflict on table " + change.tableId,
            OrderedJson{{"expectedVersion", e.expected()}, {"currentVersion", e.actual()}});
    }
    db::OutboxEnqueueOptions options;
    options.idempotencyKey = change.idempotencyKey;
    db::OutboxDao{}.enqueue(c, db::outbox::kTableStatus, change.tableId, db::outbox::kPatch,
                            changePayload(done).dump(), options);
    return done;
}

QCoro::Task<HttpResponse> listTables(Context ctx, HttpRequest request) {
    std::optional<std::string> roomId = request.queryParam("roomId");
    if (roomId && roomId->empty()) roomId.reset();
    auto read = [roomId](db::Db& c) { return db::RestaurantTablesDao{}.listAllJson(c, roomId); };
    auto reading = ctx->database->run(std::move(read));
    const std::vector<std::string> documents = co_await std::move(reading);
    std::string joined = "[";
    for (std::size_t i = 0; i < documents.size(); ++i) {
        if (i > 0) joined += ',';
        joined += documents[i];
    }
    joined += ']';
    co_return jsonRawOk(std::move(joined));
}

QCoro::Task<HttpResponse> changeTableStatus(Context ctx, HttpRequest request) {
    const StatusChange change = readStatusChange(request);
    const DateTime now = DateTime::now();
    auto write = [change, now](db::Db& c) { return writeStatusChange(c, change, now); };
    auto writing = ctx->database->transaction(std::move(write));
    const StatusChanged done = co_await std::move(writing);
    if (ctx->eventBus)
        ctx->eventBus->emitEvent(WsEventType::tableStatusChanged, changePayload(done));
    co_return jsonOk(OrderedJson{{"table", db::RestaurantTablesDao::normalizedJson(done.table)},
                                 {"version", done.version}});
}

QCoro::Task<HttpResponse> listRooms(std::shared_ptr<db::AppDatabase> database) {
    auto read = [](db::Db& c) { return db::RoomsDao{}.listActive(c); };
    auto reading = database->run(std::move(read));
    const std::vector<Room> rooms = co_await std::move(reading);
    OrderedJson out = OrderedJson::array();
    for (const Room& room : rooms)
        out.push_back(room.toJson());
    co_return jsonOk(out);
}

}  // namespace

Router buildTablesRouter(TablesRoutesDeps deps) {
    const Context ctx = std::make_shared<const TablesRoutesDeps>(std::move(deps));
    Router router;
    router.get("/", [ctx](HttpRequest r) { return listTables(ctx, std::move(r)); });
    router.patch("/<id>/status",
                 [ctx](HttpRequest r) { return changeTableStatus(ctx, std::move(r)); });
    return router;
}

Router buildRoomsRouter(std::shared_ptr<db::AppDatabase> database) {
    Router router;
    router.get("/", [database](HttpRequest) { return listRooms(database); });
    return router;
}

}  // namespace kelmor
