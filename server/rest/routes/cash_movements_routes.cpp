/*
 * Records cash movements, lists those of a session and lists the active movement types, all
 * through one CashMovementService. A recording runs in a fixed order: the Idempotency-Key header
 * is required, a movement already stored under that key is looked up, and only when there is none
 * is the body read and recorded. The types have a router of their own because they are mounted
 * under a different prefix.
 */
#include "server/rest/routes/cash_movements_routes.h"

#include "server/features/money/cash_movement_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

using Movements = std::shared_ptr<CashMovementService>;

// Session, type and amount are not checked for presence here; they go to the service as the body
// readers return them.
MovementAsk readAsk(const HttpRequest& request, const OrderedJson& body, std::string key) {
    MovementAsk ask;
    ask.key = std::move(key);
    ask.deviceId = requireDeviceId(request);
    ask.sessionId = bodyTrimmedText(body, "cashierSessionId");
    ask.typeId = bodyTrimmedText(body, "movementTypeId");
    ask.amount = bodyNumber(body, "amount");
    ask.performedBy = bodyTrimmedText(body, "performedBy");
    ask.id = bodyRecordId(body);
    ask.occurredAt = bodyTime(body, "occurredAt");
    // Trimming only tests for a blank note; the kept text is the untrimmed one. " late " is stored
    // with its spaces, while "  " leaves the note unset.
    if (std::optional<std::string> note = bodyText(body, "note"); note && !trimAscii(*note).empty())
        ask.note = std::move(note);
    return ask;
}

QCoro::Task<HttpResponse> recordMovement(Movements movements, HttpRequest request) {
    std::string key = trimAscii(request.header("idempotency-key").value_or(""));
    if (key.empty()) throw ApiException::badRequest("Idempotency-Key sarlavhasi majburiy");

    // A retry the idempotency stage no longer answers: the stored movement, body unread.
    auto finding = movements->findByKey(key);
    const std::optional<CashMovement> known = co_await std::move(finding);
    if (known) co_return jsonOk(known->toJson());

    const OrderedJson body = readJsonBody(request);
    // The key is moved away only here, after the lookup that used it has finished.
    auto recording = movements->record(readAsk(request, body, std::move(key)));
    const RecordedMovement recorded = co_await std::move(recording);
    // The service can still report a replay after the lookup found nothing, and that gets 200 like
    // the early answer; 201 means newly stored.
    co_return jsonResponse(recorded.replay ? 200 : 201, recorded.movement.toJson());
}

QCoro::Task<HttpResponse> listSessionMovements(Movements movements, HttpRequest request) {
    auto listing = movements->listBySession(request.param("sessionId"));
    const std::vector<CashMovement> found = co_await std::move(listing);
    // Starts as an array so that a session without movements answers [] rather than null.
    OrderedJson answer = OrderedJson::array();
    for (const CashMovement& movement : found)
        answer.push_back(movement.toJson());
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> listActiveTypes(Movements movements) {
    auto listing = movements->activeTypes();
    const std::vector<CashMovementType> types = co_await std::move(listing);
    OrderedJson answer = OrderedJson::array();
    for (const CashMovementType& type : types)
        answer.push_back(type.toJson());
    co_return jsonOk(answer);
}

}  // namespace

Router buildCashMovementsRouter(Movements movements) {
    Router router;
    router.post("/", [movements](HttpRequest request) {
        return recordMovement(movements, std::move(request));
    });
    router.get("/session/<sessionId>", [movements](HttpRequest request) {
        return listSessionMovements(movements, std::move(request));
    });
    return router;
}

Router buildCashMovementTypesRouter(Movements movements) {
    Router router;
    router.get("/", [movements](HttpRequest) { return listActiveTypes(movements); });
    return router;
}

}  // namespace kelmor
