#include "server/rest/routes/cash_movements_routes.h"

#include "core/models/cash_movement.h"
#include "core/models/cash_movement_type.h"
#include "core/models/shift.h"
#include "core/rules/money.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/cash_movement_types_dao.h"
#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/features/staff/authorizing_employee.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <QUuid>

#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await, and names are unique within each
// coroutine: GCC 12 mishandles temporaries of a co_await expression and reuses frame slots of
// same-named locals.

namespace {

constexpr std::string_view kMovementPermission = "finance.cash_movement.create";

struct MovementsContext {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> bus;
};
using Context = std::shared_ptr<const MovementsContext>;

// What a request asks for, read before the transaction; the checks run inside it, in the order
// a terminal learns of its mistakes.
struct MovementAsk {
    std::string key;       // the trimmed Idempotency-Key
    std::string deviceId;  // trimmed
    std::optional<std::string> sessionId;
    std::optional<std::string> typeId;
    std::optional<double> amount;
    std::optional<std::string> performedBy;
    std::optional<std::string> id;  // as sent, when not blank
    std::optional<DateTime> occurredAt;
    std::optional<std::string> note;  // as sent; none when blank
    DateTime now;
};

struct MovementWrite {
    db::CashMovementRow row;
    bool replay = false;  // stored before: nothing written now
};

// The movement as the terminal chose it; the device is the server's, and the time only counts
// when the terminal sent one.
bool sameContent(const db::CashMovementRow& stored, const MovementAsk& ask) {
    return stored.cashierSessionId == *ask.sessionId && stored.movementTypeId == *ask.typeId &&
           toTiyin(stored.amount) == toTiyin(*ask.amount) && stored.note == ask.note &&
           stored.performedBy == ask.performedBy &&
           (!ask.occurredAt || stored.occurredAt.epochSeconds() == ask.occurredAt->epochSeconds());
}

// Every check and the write in one transaction, so that a movement is never stored under a
// session that closed after it was checked.
MovementWrite storeMovement(db::Db& c, const MovementAsk& ask) {
    const db::CashMovementsDao movements;
    // A twin with the same key may have committed since the replay check.
    if (std::optional<db::CashMovementRow> stored = movements.findByIdempotencyKey(c, ask.key))
        return MovementWrite{.row = std::move(*stored), .replay = true};
    if (!ask.sessionId) throw ApiException::badRequest("cashierSessionId required");
    const std::optional<Shift> session = db::ShiftsDao{}.findById(c, *ask.sessionId);
    if (!session) throw ApiException::notFound("Session " + *ask.sessionId + " topilmadi");
    if (session->status != ShiftStatus::open)
        throw ApiException::conflict("Yopilgan smenaga kassa harakati yozib bo'lmaydi");
    if (!ask.typeId) throw ApiException::badRequest("movementTypeId required");
    if (!ask.amount || toTiyin(*ask.amount) <= 0)
        throw ApiException::badRequest("amount must be > 0");
    if (!isMoneyAmount(*ask.amount)) throw ApiException::badRequest("amount is out of range");
    const std::optional<db::CashMovementTypeRow> type =
        db::CashMovementTypesDao{}.findById(c, *ask.typeId);
    if (!type) throw ApiException::badRequest("Kassa harakati turi topilmadi: " + *ask.typeId);
    if (!type->isActive)
        throw ApiException::conflict("Bu kassa harakati turi o'chirilgan: " + type->name);
    requireAuthorizingEmployee(c, ask.performedBy, kMovementPermission);

    const std::string id =
        ask.id.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    // A movement id names one movement: the same one again is a retry, other content a clash.
    if (std::optional<db::CashMovementRow> sameId = movements.findById(c, id)) {
        if (!sameContent(*sameId, ask))
            throw ApiException::conflict("Cash movement " + id + " already exists");
        return MovementWrite{.row = std::move(*sameId), .replay = true};
    }

    const CashMovement movement{
        .id = id,
        .cashierSessionId = *ask.sessionId,
        .movementTypeId = *ask.typeId,
        .operation = parseCashMovementOperation(type->operation),
        .amount = *ask.amount,
        .note = ask.note,
        .performedBy = ask.performedBy,
        .occurredAt = ask.occurredAt.value_or(ask.now),
        .createdAt = ask.now,
    };
    MovementWrite written;
    written.row =
        movements.insertIfAbsent(c, db::CashMovementsCompanion::insert({
                                        .id = movement.id,
                                        .deviceId = ask.deviceId,
                                        .cashierSessionId = movement.cashierSessionId,
                                        .movementTypeId = movement.movementTypeId,
                                        .operation = std::string(wireWord(movement.operation)),
                                        .amount = movement.amount,
                                        .note = movement.note,
                                        .performedBy = movement.performedBy,
                                        .idempotencyKey = ask.key,
                                        .occurredAt = movement.occurredAt,
                                        .createdAt = ask.now,
                                        .rawJson = movement.toJson().dump(),
                                    }));
    db::OutboxDao{}.enqueue(c, db::outbox::kCashMovement, written.row.id, db::outbox::kCreate,
                            db::cashMovementRowToModel(written.row).toJson().dump(),
                            {.idempotencyKey = written.row.idempotencyKey,
                             .dependencyType = std::string(db::outbox::kSessionOpen),
                             .dependencyId = *ask.sessionId});
    return written;
}

MovementAsk readAsk(const HttpRequest& request, const OrderedJson& body, std::string key) {
    MovementAsk ask;
    ask.key = std::move(key);
    ask.deviceId = requireDeviceId(request);
    ask.sessionId = bodyTrimmedText(body, "cashierSessionId");
    ask.typeId = bodyTrimmedText(body, "movementTypeId");
    ask.amount = bodyNumber(body, "amount");
    ask.performedBy = bodyTrimmedText(body, "performedBy");
    if (std::optional<std::string> id = bodyText(body, "id"); id && !trimAscii(*id).empty())
        ask.id = std::move(id);
    ask.occurredAt = bodyTime(body, "occurredAt");
    if (std::optional<std::string> note = bodyText(body, "note"); note && !trimAscii(*note).empty())
        ask.note = std::move(note);
    ask.now = DateTime::now();
    return ask;
}

QCoro::Task<HttpResponse> recordMovement(Context ctx, HttpRequest request) {
    std::string key = trimAscii(request.header("idempotency-key").value_or(""));
    if (key.empty()) throw ApiException::badRequest("Idempotency-Key sarlavhasi majburiy");

    // A retry the idempotency stage no longer answers: the stored movement, body unread.
    auto find = [key](db::Db& c) { return db::CashMovementsDao{}.findByIdempotencyKey(c, key); };
    auto finding = ctx->database->run(std::move(find));
    const std::optional<db::CashMovementRow> known = co_await std::move(finding);
    if (known) co_return jsonOk(db::cashMovementRowToModel(*known).toJson());

    const OrderedJson body = readJsonBody(request);
    MovementAsk ask = readAsk(request, body, std::move(key));
    auto store = [ask = std::move(ask)](db::Db& c) { return storeMovement(c, ask); };
    auto storing = ctx->database->transaction(std::move(store));
    const MovementWrite written = co_await std::move(storing);
    const OrderedJson movement = db::cashMovementRowToModel(written.row).toJson();
    if (written.replay) co_return jsonOk(movement);

    if (ctx->bus) {
        OrderedJson payload = OrderedJson::object();
        payload["movement"] = movement;
        ctx->bus->emitMessage(
            WsMessage{.type = "cash_movement.recorded", .payload = std::move(payload)});
    }
    co_return jsonResponse(201, movement);
}

QCoro::Task<HttpResponse> listSessionMovements(Context ctx, HttpRequest request) {
    const std::string sessionId = request.param("sessionId");
    auto list = [sessionId](db::Db& c) {
        return db::CashMovementsDao{}.listBySession(c, sessionId);
    };
    auto listing = ctx->database->run(std::move(list));
    const std::vector<db::CashMovementRow> rows = co_await std::move(listing);
    OrderedJson answer = OrderedJson::array();
    for (const db::CashMovementRow& row : rows)
        answer.push_back(db::cashMovementRowToModel(row).toJson());
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> listActiveTypes(std::shared_ptr<db::AppDatabase> database) {
    auto list = [](db::Db& c) { return db::CashMovementTypesDao{}.listActive(c); };
    auto listing = database->run(std::move(list));
    const std::vector<db::CashMovementTypeRow> rows = co_await std::move(listing);
    OrderedJson answer = OrderedJson::array();
    for (const db::CashMovementTypeRow& row : rows)
        answer.push_back(db::cashMovementTypeRowToModel(row).toJson());
    co_return jsonOk(answer);
}

}  // namespace

Router buildCashMovementsRouter(CashMovementsRoutesDeps deps) {
    const Context c = std::make_shared<const MovementsContext>(
        MovementsContext{.database = std::move(deps.database), .bus = std::move(deps.eventBus)});
    Router router;
    router.post("/", [c](HttpRequest request) { return recordMovement(c, std::move(request)); });
    router.get("/session/<sessionId>",
               [c](HttpRequest request) { return listSessionMovements(c, std::move(request)); });
    return router;
}

Router buildCashMovementTypesRouter(std::shared_ptr<db::AppDatabase> database) {
    Router router;
    router.get("/", [database](HttpRequest) { return listActiveTypes(database); });
    return router;
}

}  // namespace kelmor
