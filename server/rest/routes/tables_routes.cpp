/*
 * Serves the tables and rooms of the floor plan on top of one TableService. Reading tables joins
 * JSON texts that the service hands over ready-made, while rooms are turned into JSON one by one.
 * A status change is first read and checked as a whole into a TableStatusChange, and the service
 * is called just when that succeeds.
 */
#include "server/rest/routes/tables_routes.h"

#include "core/enums/enum_traits.h"
#include "server/features/tables/table_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

using Tables = std::shared_ptr<TableService>;

// Refuses a missing or non-text status with one message and an unknown name with another, which
// repeats the name received.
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
TableStatusChange readStatusChange(const HttpRequest& request) {
    TableStatusChange change;
    change.tableId = request.param("id");
    change.expectedVersion = requireIfMatch(request).version;
    const OrderedJson body = readJsonBody(request);
    change.status = parseStatus(body);
    // Presence is tested apart from the value: an absent key leaves the field of the change as it
    // was, while a key that is present is assigned whatever was read from it, even if it holds
    // null.
    if (body.contains("currentOrderId")) change.currentOrderId = bodyText(body, "currentOrderId");
    if (body.contains("currentGuests"))
        change.currentGuests = bodyTruncatedInteger(body, "currentGuests");
    change.idempotencyKey = request.header("idempotency-key");
    return change;
}

QCoro::Task<HttpResponse> listTables(Tables tables, HttpRequest request) {
    std::optional<std::string> roomId = request.queryParam("roomId");
    // An empty "?roomId=" means no filter, the same as leaving the parameter out.
    if (roomId && roomId->empty()) roomId.reset();
    auto reading = tables->listJson(std::move(roomId));
    const std::vector<std::string> documents = co_await std::move(reading);
    // The documents are spliced in as text without being parsed, so each must be valid JSON by
    // itself. Two documents {"a":1} and {"b":2} give [{"a":1},{"b":2}], and none at all gives [].
    std::string joined = "[";
    for (std::size_t i = 0; i < documents.size(); ++i) {
        if (i > 0) joined += ',';
        joined += documents[i];
    }
    joined += ']';
    co_return jsonRawOk(std::move(joined));
}

QCoro::Task<HttpResponse> changeTableStatus(Tables tables, HttpRequest request) {
    // Reading the request throws on a bad one, so in that case changeStatus is not reached.
    auto changing = tables->changeStatus(readStatusChange(request));
    const TableStatusChanged done = co_await std::move(changing);
    co_return jsonOk(OrderedJson{{"table", done.tableJson}, {"version", done.version}});
}

QCoro::Task<HttpResponse> listRooms(Tables tables) {
    auto reading = tables->activeRooms();
    const std::vector<Room> rooms = co_await std::move(reading);
    OrderedJson out = OrderedJson::array();
    for (const Room& room : rooms)
        out.push_back(room.toJson());
    co_return jsonOk(out);
}

}  // namespace

Router buildTablesRouter(Tables tables) {
    Router router;
    // The closure's pointer is copied into each coroutine, so the service outlives a request that
    // is still waiting.
    router.get("/", [tables](HttpRequest r) { return listTables(tables, std::move(r)); });
    router.patch("/<id>/status",
                 [tables](HttpRequest r) { return changeTableStatus(tables, std::move(r)); });
    return router;
}

Router buildRoomsRouter(Tables tables) {
    Router router;
    router.get("/", [tables](HttpRequest) { return listRooms(tables); });
    return router;
}

}  // namespace kelmor
