/*
 * Turns HTTP requests about cashier sessions into calls of CashierSessionService and its results
 * into JSON answers. Opening and closing first collect the device or session id, the body and the
 * idempotency key in an ask struct, so a bad field is refused before the service is called. The
 * handlers keep no state of their own: they share just the service pointer that the router's
 * closures hold.
 */
#include "server/rest/routes/sessions_routes.h"

#include "core/rules/money.h"
#include "server/features/sessions/cashier_session_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

using Sessions = std::shared_ptr<CashierSessionService>;

// A required sum of cash in the drawer: absent or not a number is refused with `missing`, a
// negative one or one beyond what money holds as out of range.
double requiredMoney(const OrderedJson& body, const char* key, const char* missing) {
    if (!bodyNumber(body, key)) throw ApiException::badRequest(missing);
    // The check above has already refused an absent key or a value that is no number, which is
    // what lets the result be dereferenced here.
    return *bodyMoney(body, key);
}

QCoro::Task<HttpResponse> listActive(Sessions sessions, HttpRequest) {
    auto reading = sessions->listOpen();
    const std::vector<Shift> open = co_await std::move(reading);
    OrderedJson answer = OrderedJson::array();
    for (const Shift& session : open)
        answer.push_back(session.toJson());
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> lastClosed(Sessions sessions, HttpRequest request) {
    auto finding = sessions->lastClosedForDevice(requireDeviceId(request));
    const std::optional<Shift> session = co_await std::move(finding);
    // Having no closed session is an ordinary answer, a JSON null in a successful response, and
    // not an error.
    co_return jsonOk(session ? session->toJson() : OrderedJson(nullptr));
}

QCoro::Task<HttpResponse> openSession(Sessions sessions, HttpRequest request) {
    SessionOpenAsk ask;
    ask.deviceId = requireDeviceId(request);
    const OrderedJson body = readJsonBody(request);
    const std::optional<std::string> employeeId = bodyTrimmedText(body, "employeeId");
    if (!employeeId) throw ApiException::badRequest("employeeId majburiy");
    ask.employeeId = *employeeId;
    ask.openingCash = requiredMoney(body, "openingCash", "openingCash majburiy");
    ask.id = bodyRecordId(body);
    ask.openedAt = bodyTime(body, "openedAt");
    ask.idempotencyKey = request.header("idempotency-key");

    auto opening = sessions->open(std::move(ask));
    const SessionOpening opened = co_await std::move(opening);
    // The three outcomes differ on the wire. A session that was already open comes wrapped with an
    // "alreadyOpen" mark, a replay gives the bare session with the ordinary success status, and
    // just a session opened by this request gets 201.
    switch (opened.kind) {
        case SessionOpening::Kind::alreadyOpen:
            co_return jsonOk(
                OrderedJson{{"session", opened.session.toJson()}, {"alreadyOpen", true}});
        case SessionOpening::Kind::replay: co_return jsonOk(opened.session.toJson());
        case SessionOpening::Kind::opened: break;
    }
    co_return jsonResponse(201, opened.session.toJson());
}

QCoro::Task<HttpResponse> closeSession(Sessions sessions, HttpRequest request) {
    SessionCloseAsk ask;
    ask.sessionId = request.param("id");
    const OrderedJson body = readJsonBody(request);
    ask.actualCash = requiredMoney(body, "actualCash", "actualCash majburiy");
    // Absent and null both leave the field unset. Otherwise the sum must lie between 0 and the
    // counted cash, both ends included, compared in tiyin and not as raw doubles: with 500000
    // counted, 500000 may stay in the drawer, while 500001 or -1 is refused.
    if (const auto left = body.find("leftInDrawer"); left != body.end() && !left->is_null()) {
        const std::optional<double> value = bodyNumber(body, "leftInDrawer");
        if (!value || toTiyin(*value) < 0 || toTiyin(*value) > toTiyin(ask.actualCash)) {
            throw ApiException::badRequest(
                "leftInDrawer 0 va sanalgan naqd oralig'ida bo'lishi shart");
        }
        ask.leftInDrawer = value;
    }
    const auto carry = body.find("carryUnclosedOrders");
    // Just a JSON true switches this on; the text "true", the number 1 or a missing key count as
    // false without an error.
    ask.carryUnclosedOrders = carry != body.end() && carry->is_boolean() && carry->get<bool>();
    ask.notes = bodyText(body, "notes");
    // A terminal that sends no closing time gets the server's present time, whereas a missing
    // openedAt is handed to the service as it is.
    ask.closedAt = bodyTime(body, "closedAt").value_or(DateTime::now());
    ask.idempotencyKey = request.header("idempotency-key");

    auto closing = sessions->close(std::move(ask));
    const SessionClosing closed = co_await std::move(closing);
    co_return jsonOk(closed.session.toJson());
}

}  // namespace

Router buildSessionsRouter(Sessions sessions) {
    // Binds the service to a handler. The handlers are coroutines that take the pointer and the
    // request by value, so both stay alive in the coroutine across its waits.
    auto route =
        [sessions](QCoro::Task<HttpResponse> (*handler)(Sessions, HttpRequest)) -> Handler {
        return [sessions, handler](HttpRequest request) {
            return handler(sessions, std::move(request));
        };
    };
    Router router;
    router.get("/active", route(&listActive));
    router.post("/open", route(&openSession));
    router.get("/last-closed", route(&lastClosed));
    router.post("/<id>/close", route(&closeSession));
    return router;
}

}  // namespace kelmor
