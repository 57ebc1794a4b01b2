#include "server/rest/routes/sessions_routes.h"

#include "core/models/order.h"
#include "core/models/shift.h"
#include "core/models/user.h"
#include "core/rules/accounting_day.h"
#include "core/rules/money.h"
#include "core/rules/payment_close_policy.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/profile_cache.h"
#include "server/features/orders/paid_order_closer.h"
#include "server/features/sessions/session_live_totals.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"
#include "server/sync/reconciliation_sweeper.h"

#include <nlohmann/json.hpp>

#include <QUuid>

#include <cctype>
#include <cstdio>
#include <exception>
#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await, and names are unique within each
// coroutine: GCC 12 mishandles temporaries of a co_await expression and reuses frame slots of
// same-named locals.

namespace {

const Logger kLog{"sessions_routes"};

struct SessionsContext {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<PaidOrderCloser> closer;
    std::shared_ptr<const ProfileCache> profiles;
    std::shared_ptr<ReconciliationSweeper> sweeper;
};
using Context = std::shared_ptr<const SessionsContext>;

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::optional<OrderedJson> posSettings(const Context& ctx) {
    return ctx->profiles ? ctx->profiles->readSettings() : std::nullopt;
}

AccountingDayEnd accountingDayEnd(const std::optional<OrderedJson>& settings) {
    if (settings) {
        const auto it = settings->find("accountingDayEnd");
        if (it != settings->end() && it->is_string())
            return AccountingDayEnd::parse(it->get_ref<const std::string&>());
    }
    return AccountingDayEnd::parse(std::nullopt);
}

// A required sum of the body: absent or not a number is refused with `missing`.
double requiredMoney(const OrderedJson& body, const char* key, const char* missing) {
    const std::optional<double> value = bodyNumber(body, key);
    if (!value) throw ApiException::badRequest(missing);
    if (!isMoneyAmount(*value))
        throw ApiException::badRequest(std::string(key) + " is out of range");
    return *value;
}

void announce(const Context& ctx, const char* type, const Shift& session) {
    if (!ctx->bus) return;
    OrderedJson payload = OrderedJson::object();
    payload["session"] = session.toJson();
    ctx->bus->emitMessage(WsMessage{.type = type, .payload = std::move(payload)});
}

// ---- reads ----

QCoro::Task<HttpResponse> listActive(Context ctx, HttpRequest request) {
    (void)request;
    auto read = [](db::Db& c) {
        std::vector<LiveSession> live;
        for (const Shift& session : db::ShiftsDao{}.listOpen(c))
            live.push_back(withLiveTotals(c, session));
        return live;
    };
    auto reading = ctx->database->run(std::move(read));
    const std::vector<LiveSession> sessions = co_await std::move(reading);
    OrderedJson answer = OrderedJson::array();
    for (const LiveSession& live : sessions) {
        logUnknownMethods(live);
        answer.push_back(live.session.toJson());
    }
    co_return jsonOk(answer);
}

QCoro::Task<HttpResponse> lastClosed(Context ctx, HttpRequest request) {
    const std::string deviceId = requireDeviceId(request);
    auto find = [deviceId](db::Db& c) { return db::ShiftsDao{}.lastClosedForDevice(c, deviceId); };
    auto finding = ctx->database->run(std::move(find));
    const std::optional<Shift> session = co_await std::move(finding);
    co_return jsonOk(session ? session->toJson() : OrderedJson(nullptr));
}

// ---- opening ----

struct OpenAsk {
    std::string deviceId;
    std::string employeeId;
    double openingCash = 0.0;
    std::optional<std::string> id;  // as sent, when not blank
    std::optional<DateTime> openedAt;
    std::optional<std::string> idempotencyKey;  // as received
    AccountingDayEnd dayEnd;
    DateTime now;
};

struct OpenOutcome {
    enum class Kind { opened, alreadyOpen, replay } kind = Kind::opened;
    LiveSession live;
};

// The session as the terminal chose it: its cashier, its drawer, its opening cash and, when it
// sent one, its opening time.
bool sameOpening(const Shift& stored, const OpenAsk& ask) {
    return stored.userId == ask.employeeId && stored.deviceId == ask.deviceId &&
           toTiyin(stored.beginningCash) == toTiyin(ask.openingCash) &&
           (!ask.openedAt || stored.startTime.micros == ask.openedAt->micros);
}

std::string shiftNumberFor(const DateTime& startTime) {
    const DateTimeFields day = fieldsOf(startTime.toLocal());
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", day.year, day.month, day.day);
    std::string suffix = newUuid();
    std::erase(suffix, '-');
    suffix.resize(8);
    for (char& ch : suffix)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "S-" + std::string(date) + "-" + suffix;
}

Shift newSession(db::Db& c, const OpenAsk& ask) {
    const DateTime startTime = ask.openedAt.value_or(ask.now);
    const std::optional<User> employee = db::UsersDao{}.findById(c, ask.employeeId);
    return Shift{.id = ask.id.value_or(newUuid()),
                 .shiftNumber = shiftNumberFor(startTime),
                 .userId = ask.employeeId,
                 .userName = employee ? employee->name : std::string(),
                 .startTime = startTime,
                 .beginningCash = ask.openingCash,
                 .status = ShiftStatus::open,
                 .deviceId = ask.deviceId,
                 .accountingDate = accountingDayFor(startTime, ask.dayEnd),
                 .createdAt = startTime,
                 .updatedAt = startTime};
}

// The checks and the opening in one transaction, so that two opens racing for one device or
// one cashier cannot both pass them.
OpenOutcome storeOpening(db::Db& c, const OpenAsk& ask) {
    const db::ShiftsDao shifts;
    // A session id names one session: the same opening again is a retry, answered with the session
    // as stored, as the first answer gave it; another opening under that id is a clash.
    if (ask.id) {
        if (std::optional<Shift> stored = shifts.findById(c, *ask.id)) {
            if (!sameOpening(*stored, ask))
                throw ApiException::conflict("Session " + *ask.id + " already exists");
            return OpenOutcome{OpenOutcome::Kind::replay, LiveSession{.session = *stored}};
        }
    }
    if (std::optional<Shift> own = shifts.activeForUser(c, ask.employeeId))
        return OpenOutcome{OpenOutcome::Kind::alreadyOpen, withLiveTotals(c, *own)};
    const std::vector<Shift> open = shifts.listOpen(c);
    for (const Shift& session : open) {
        if (session.deviceId != ask.deviceId) continue;
        const std::string name = session.userName.empty() ? "boshqa kassir" : session.userName;
        throw ApiException::conflict("Bu qurilmada " + name + " smenasi ochiq — avval uni yoping");
    }

    const Shift session = newSession(c, ask);
    shifts.upsert(c, session);
    // While another device's session is open, only this device's orders are this session's.
    const db::OrdersDao orders;
    const std::vector<Order> unassigned = open.empty()
                                              ? orders.listOpenUnassigned(c)
                                              : orders.listOpenUnassignedByDevice(c, ask.deviceId);
    std::vector<std::string> adopted;
    for (const Order& order : unassigned)
        adopted.push_back(order.id);
    if (!adopted.empty()) orders.setSessionForOrders(c, adopted, session.id);

    const db::OutboxDao outbox;
    db::OutboxEnqueueOptions options{.idempotencyKey = ask.idempotencyKey};
    // After the device's previous close, which the cloud must learn first.
    if (std::optional<std::string> closed =
            outbox.liveSessionCloseSessionIdForDevice(c, ask.deviceId)) {
        options.dependencyType = std::string(db::outbox::kSessionClose);
        options.dependencyId = std::move(closed);
    }
    outbox.enqueue(c, db::outbox::kSessionOpen, session.id, db::outbox::kCreate,
                   session.toJson().dump(), options);
    return OpenOutcome{OpenOutcome::Kind::opened, LiveSession{.session = session}};
}

QCoro::Task<HttpResponse> openSession(Context ctx, HttpRequest request) {
    OpenAsk ask;
    ask.deviceId = requireDeviceId(request);
    const OrderedJson body = readJsonBody(request);
    const std::optional<std::string> employeeId = bodyTrimmedText(body, "employeeId");
    if (!employeeId) throw ApiException::badRequest("employeeId majburiy");
    ask.employeeId = *employeeId;
    ask.openingCash = requiredMoney(body, "openingCash", "openingCash majburiy");
    if (std::optional<std::string> id = bodyText(body, "id"); id && !trimAscii(*id).empty())
        ask.id = std::move(id);
    ask.openedAt = bodyTime(body, "openedAt");
    ask.idempotencyKey = request.header("idempotency-key");
    ask.dayEnd = accountingDayEnd(posSettings(ctx));
    ask.now = DateTime::now();

    auto store = [ask](db::Db& c) { return storeOpening(c, ask); };
    auto storing = ctx->database->transaction(std::move(store));
    const OpenOutcome outcome = co_await std::move(storing);
    logUnknownMethods(outcome.live);
    switch (outcome.kind) {
        case OpenOutcome::Kind::alreadyOpen:
            co_return jsonOk(
                OrderedJson{{"session", outcome.live.session.toJson()}, {"alreadyOpen", true}});
        case OpenOutcome::Kind::replay: co_return jsonOk(outcome.live.session.toJson());
        case OpenOutcome::Kind::opened: break;
    }
    announce(ctx, "session.opened", outcome.live.session);
    co_return jsonResponse(201, outcome.live.session.toJson());
}

// ---- closing ----

struct CloseAsk {
    std::string sessionId;
    double actualCash = 0.0;
    std::optional<double> leftInDrawer;
    bool carryUnclosedOrders = false;
    std::optional<std::string> notes;
    DateTime closedAt;
    std::optional<std::string> idempotencyKey;  // as received
};

struct CloseOutcome {
    bool alreadyClosed = false;
    LiveSession live;  // the closed session with its final totals
};

std::vector<std::string> idsOf(const std::vector<Order>& orders) {
    std::vector<std::string> ids;
    for (const Order& order : orders)
        ids.push_back(order.id);
    return ids;
}

Shift requireSession(db::Db& c, const std::string& id) {
    std::optional<Shift> session = db::ShiftsDao{}.findById(c, id);
    if (!session) throw ApiException::notFound("Session " + id + " topilmadi");
    return std::move(*session);
}

// The open-orders check, the final totals and the close in one transaction: a payment or an
// order committed before it is counted, one committed after it finds the session closed.
CloseOutcome storeClose(db::Db& c, const CloseAsk& ask) {
    const Shift stored = requireSession(c, ask.sessionId);
    if (stored.status == ShiftStatus::closed)
        return CloseOutcome{.alreadyClosed = true, .live = LiveSession{.session = stored}};

    const db::OrdersDao orders;
    const std::vector<std::string> remaining = idsOf(orders.listOpenBySession(c, ask.sessionId));
    if (!remaining.empty() && !ask.carryUnclosedOrders) {
        throw ApiException::conflict(
            "Smenada " + std::to_string(remaining.size()) +
                " ta ochiq buyurtma bor — to'lang, bekor qiling yoki keyingi smenaga o'tkazing",
            OrderedJson{{"code", "open_orders"},
                        {"openOrderCount", remaining.size()},
                        {"openOrderIds", remaining}});
    }

    LiveSession live = withLiveTotals(c, stored);
    Shift& closed = live.session;
    const double expected = closed.expectedCash.value_or(0.0);
    closed.endTime = ask.closedAt;
    closed.status = ShiftStatus::closed;
    closed.actualCash = ask.actualCash;
    closed.variance = static_cast<double>(toTiyin(ask.actualCash) - toTiyin(expected)) / 100;
    closed.leftInDrawer = ask.leftInDrawer;
    closed.closeNote = ask.notes;
    closed.updatedAt = ask.closedAt;

    db::ShiftsDao{}.upsert(c, closed);
    // Carried orders lose their session, so that the next session opened adopts them.
    if (!remaining.empty()) orders.setSessionForOrders(c, remaining, std::nullopt);
    db::OutboxDao{}.enqueue(c, db::outbox::kSessionClose, closed.id, db::outbox::kPatch,
                            closed.toJson().dump(),
                            {.idempotencyKey = ask.idempotencyKey,
                             .dependencyType = std::string(db::outbox::kSessionOpen),
                             .dependencyId = closed.id});
    return CloseOutcome{.live = std::move(live)};
}

// Completes the session's paid orders that the close policy kept open (handed over at the
// counter and never finished), so that they do not hold the close.
QCoro::Task<void> completeStalePaidOrders(Context ctx, std::vector<Order> open) {
    if (open.empty() || !ctx->closer) co_return;
    const ServiceMode mode = branchServiceMode(posSettings(ctx).value_or(OrderedJson()));
    for (const Order& order : open) {
        if (!paymentKeepsOrderOpen(mode, order.orderType, order.source)) continue;
        auto completing = ctx->closer->completeStaleOnSessionClose(order.deviceId, order.id);
        co_await std::move(completing);
    }
}

// One reconciliation pass after a close; its failure never fails the close.
QCoro::Task<void> sweepAfterClose(Context ctx, bool deep) {
    const char* kind = deep ? "deep" : "incremental";
    std::string failure;
    try {
        QCoro::Task<ReconciliationResult> pass =
            deep ? ctx->sweeper->deepSweepOnce() : ctx->sweeper->sweepOnce();
        co_await std::move(pass);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        kLog.warning(std::string("reconciliation ") + kind +
                         " sweep at session close failed: " + failure,
                     failure);
    }
}

QCoro::Task<HttpResponse> closeSession(Context ctx, HttpRequest request) {
    CloseAsk ask;
    ask.sessionId = request.param("id");
    const OrderedJson body = readJsonBody(request);
    ask.actualCash = requiredMoney(body, "actualCash", "actualCash majburiy");
    if (const auto left = body.find("leftInDrawer"); left != body.end() && !left->is_null()) {
        const std::optional<double> value = bodyNumber(body, "leftInDrawer");
        if (!value || toTiyin(*value) < 0 || toTiyin(*value) > toTiyin(ask.actualCash)) {
            throw ApiException::badRequest(
                "leftInDrawer 0 va sanalgan naqd oralig'ida bo'lishi shart");
        }
        ask.leftInDrawer = value;
    }
    const auto carry = body.find("carryUnclosedOrders");
    ask.carryUnclosedOrders = carry != body.end() && carry->is_boolean() && carry->get<bool>();
    ask.notes = bodyText(body, "notes");
    ask.closedAt = bodyTime(body, "closedAt").value_or(DateTime::now());
    ask.idempotencyKey = request.header("idempotency-key");

    struct Before {
        Shift session;
        std::vector<Order> open;
    };
    auto read = [id = ask.sessionId](db::Db& c) {
        Before before{.session = requireSession(c, id)};
        if (before.session.status == ShiftStatus::open)
            before.open = db::OrdersDao{}.listOpenBySession(c, id);
        return before;
    };
    auto reading = ctx->database->run(std::move(read));
    const Before before = co_await std::move(reading);
    if (before.session.status == ShiftStatus::closed) co_return jsonOk(before.session.toJson());

    auto completing = completeStalePaidOrders(ctx, before.open);
    co_await std::move(completing);

    auto store = [ask](db::Db& c) { return storeClose(c, ask); };
    auto storing = ctx->database->transaction(std::move(store));
    const CloseOutcome outcome = co_await std::move(storing);
    if (outcome.alreadyClosed) co_return jsonOk(outcome.live.session.toJson());
    logUnknownMethods(outcome.live);

    if (ctx->sweeper) {
        auto incremental = sweepAfterClose(ctx, false);
        co_await std::move(incremental);
        auto deep = sweepAfterClose(ctx, true);
        co_await std::move(deep);
    }
    announce(ctx, "session.closed", outcome.live.session);
    co_return jsonOk(outcome.live.session.toJson());
}

}  // namespace

Router buildSessionsRouter(SessionsRoutesDeps deps) {
    const Context c = std::make_shared<const SessionsContext>(
        SessionsContext{.database = std::move(deps.database),
                        .bus = std::move(deps.eventBus),
                        .closer = std::move(deps.paidOrderCloser),
                        .profiles = std::move(deps.profileCache),
                        .sweeper = std::move(deps.reconciliationSweeper)});
    auto route = [c](QCoro::Task<HttpResponse> (*handler)(Context, HttpRequest)) -> Handler {
        return [c, handler](HttpRequest request) { return handler(c, std::move(request)); };
    };
    Router router;
    router.get("/active", route(&listActive));
    router.post("/open", route(&openSession));
    router.get("/last-closed", route(&lastClosed));
    router.post("/<id>/close", route(&closeSession));
    return router;
}

}  // namespace kelmor
