/*
 * Opens and closes cashier sessions and lists the open ones with their live totals. Opening is a
 * single transaction that answers a retry, refuses a drawer already in use, stores the session and
 * gives it the open orders that have none. Closing is a chain: read the session, complete its paid
 * orders, close it in a transaction, run two reconciliation sweeps, announce. Other writes can
 * slip in between those steps, so the closing transaction checks the session and its orders
 * afresh. Orders carried over a close are left without a session, and that is how a later opening
 * finds them.
 */
#include "server/features/sessions/cashier_session_service.h"

#include "core/models/order.h"
#include "core/models/user.h"
#include "core/rules/accounting_day.h"
#include "core/rules/money.h"
#include "core/rules/payment_close_policy.h"
#include "core/utils/logger.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/ports/reconciliation_sweeper.h"
#include "server/core/refusals.h"
#include "server/core/services/profile_cache.h"
#include "server/features/orders/paid_order_closer.h"
#include "server/features/sessions/session_live_totals.h"
#include "server/features/write_path.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <exception>
#include <utility>

namespace kelmor {

namespace {

const Logger kCashierSessionServiceLog{"sessions_routes"};

// The default day end applies when there are no settings, when the field is missing and when it is
// not a string. Looking up a key in JSON that is not an object also finds nothing, so such
// settings lead to the default too.
AccountingDayEnd accountingDayEnd(const std::optional<OrderedJson>& settings) {
    if (settings) {
        const auto it = settings->find("accountingDayEnd");
        if (it != settings->end() && it->is_string())
            return AccountingDayEnd::parse(it->get_ref<const std::string&>());
    }
    return AccountingDayEnd::parse(std::nullopt);
}

void announceSession(EventBus* bus, const char* type, const Shift& session) {
    OrderedJson payload = OrderedJson::object();
    payload["session"] = session.toJson();
    announce(bus, type, std::move(payload));
}

// The session as the terminal chose it: its cashier, its drawer, its opening cash and, when it
// sent one, its opening time.
bool sameOpening(const Shift& stored, const SessionOpenAsk& ask) {
    // Without a sent opening time the stored one came from the server's clock at the first
    // attempt, so it cannot be compared. The status is left out on purpose of the rule: a retry
    // still matches after the session has been closed.
    return stored.userId == ask.employeeId && stored.deviceId == ask.deviceId &&
           toTiyin(stored.beginningCash) == toTiyin(ask.openingCash) &&
           (!ask.openedAt || stored.startTime.micros == ask.openedAt->micros);
}

// Builds "S-", the eight digits of the local calendar day, a dash and eight characters of a fresh
// uuid. The random part keeps sessions of one day apart without a counter.
std::string shiftNumberFor(const DateTime& startTime) {
    const DateTimeFields day = fieldsOf(startTime.toLocal());
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d", day.year, day.month, day.day);
    std::string suffix = newUuid();
    // The dashes go first, so that the eight characters kept are all taken from the uuid's digits.
    std::erase(suffix, '-');
    suffix.resize(8);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : suffix)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "S-" + std::string(date) + "-" + suffix;
}

// All that the opening transaction needs from outside the database, gathered beforehand so that
// the settings and the clock are each read once.
struct Opening {
    SessionOpenAsk ask;
    AccountingDayEnd dayEnd;
    DateTime now;
};

Shift newSession(db::Db& c, const Opening& o) {
    // A time sent by the terminal wins over the server's clock. The shift number, the accounting
    // day and the created and updated times all follow from it, so they agree with each other.
    const DateTime startTime = o.ask.openedAt.value_or(o.now);
    const std::optional<User> employee = db::UsersDao{}.findById(c, o.ask.employeeId);
    return Shift{.id = o.ask.id.value_or(newUuid()),
                 .shiftNumber = shiftNumberFor(startTime),
                 .userId = o.ask.employeeId,
                 .userName = employee ? employee->name : std::string(),
                 .startTime = startTime,
                 .beginningCash = o.ask.openingCash,
                 .status = ShiftStatus::open,
                 .deviceId = o.ask.deviceId,
                 .accountingDate = accountingDayFor(startTime, o.dayEnd),
                 .createdAt = startTime,
                 .updatedAt = startTime};
}

// What the transaction decided and the session it concerns. Live totals are worked out only for a
// session that was already open; a new or replayed one is returned without them.
struct OpenOutcome {
    SessionOpening::Kind kind = SessionOpening::Kind::opened;
    LiveSession live;
};

OpenOutcome storeOpening(db::Db& c, const Opening& o) {
    const SessionOpenAsk& ask = o.ask;
    const db::ShiftsDao shifts;
    // A session id names one session: the same opening again is a retry, answered with the session
    // as stored, as the first answer gave it; another opening under that id is a clash.
    if (ask.id) {
        // Must come before the search for the cashier's own session: after a successful opening,
        // its retry would find that very session there and be answered as already open instead of
        // as a replay.
        if (std::optional<Shift> stored = shifts.findById(c, *ask.id)) {
            if (!sameOpening(*stored, ask))
                throw StateConflict("Session " + *ask.id + " already exists");
            return OpenOutcome{SessionOpening::Kind::replay, LiveSession{.session = *stored}};
        }
    }
    // A session of nobody could never be closed or counted against a cashier.
    if (!db::UsersDao{}.findById(c, ask.employeeId))
        throw RequestInvalid("Employee " + ask.employeeId + " not found");
    // The search is by cashier and not by device, so a cashier with a session open elsewhere gets
    // that one back and no second session is made.
    if (std::optional<Shift> own = shifts.activeForUser(c, ask.employeeId))
        return OpenOutcome{SessionOpening::Kind::alreadyOpen, withLiveTotals(c, *own)};
    // Read before the new session is stored, so the list holds only the others. The choice of
    // orders to adopt below depends on that.
    const std::vector<Shift> open = shifts.listOpen(c);
    for (const Shift& session : open) {
        // The cashier's own session was answered above, so a match on this device belongs to
        // somebody else and blocks the drawer.
        if (session.deviceId != ask.deviceId) continue;
        const std::string name = session.userName.empty() ? "boshqa kassir" : session.userName;
        throw StateConflict("Bu qurilmada " + name + " smenasi ochiq — avval uni yoping");
    }

    const Shift session = newSession(c, o);
    shifts.upsert(c, session);
    // While another device's session is open, only this device's orders are this session's.
    const db::OrdersDao orders;
    // With no other session open, the new one takes the open orders without a session from every
    // device. Otherwise the loop above has shown that the open sessions belong to other devices,
    // and the orders of those devices are left alone.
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
        // Set only while the outbox still holds a live close for this device. With none there, the
        // opening depends on nothing.
        options.dependencyType = std::string(db::outbox::kSessionClose);
        options.dependencyId = std::move(closed);
    }
    outbox.enqueue(c, db::outbox::kSessionOpen, session.id, db::outbox::kCreate,
                   session.toJson().dump(), options);
    return OpenOutcome{SessionOpening::Kind::opened, LiveSession{.session = session}};
}

std::vector<std::string> idsOf(const std::vector<Order>& orders) {
    std::vector<std::string> ids;
    for (const Order& order : orders)
        ids.push_back(order.id);
    return ids;
}

Shift requireSession(db::Db& c, const std::string& id) {
    std::optional<Shift> session = db::ShiftsDao{}.findById(c, id);
    if (!session) throw RecordNotFound("Session " + id + " topilmadi");
    // The value inside an optional is not moved by a plain return, so without std::move the
    // session would be copied.
    return std::move(*session);
}

// When alreadyClosed is set, live holds the session as stored, without fresh totals, and nothing
// was written.
struct CloseOutcome {
    bool alreadyClosed = false;
    LiveSession live;  // the closed session with its final totals
    int revived = 0;   // dead outbox entries of the session's money brought back
};

// The open-orders check, the final totals and the close in one transaction: a payment or an
// order committed before it is counted, one committed after it finds the session closed.
CloseOutcome storeClose(db::Db& c, const SessionCloseAsk& ask) {
    // Read again although close() has just read it: another close may have been committed in
    // between, and then this one must not overwrite its totals.
    const Shift stored = requireSession(c, ask.sessionId);
    if (stored.status == ShiftStatus::closed)
        return CloseOutcome{.alreadyClosed = true, .live = LiveSession{.session = stored}};

    const db::OrdersDao orders;
    const std::vector<std::string> remaining = idsOf(orders.listOpenBySession(c, ask.sessionId));
    // Open orders block the close unless the caller chose to carry them. The refusal lists their
    // ids so that the terminal can show which ones are meant.
    if (!remaining.empty() && !ask.carryUnclosedOrders) {
        throw StateConflict(
            "Smenada " + std::to_string(remaining.size()) +
                " ta ochiq buyurtma bor — to'lang, bekor qiling yoki keyingi smenaga o'tkazing",
            OrderedJson{{"code", "open_orders"},
                        {"openOrderCount", remaining.size()},
                        {"openOrderIds", remaining}});
    }

    // Taken before the carried orders lose their session, so the totals are worked out on the
    // session as it stood.
    LiveSession live = withLiveTotals(c, stored);
    Shift& closed = live.session;
    const double expected = closed.expectedCash.value_or(0.0);
    closed.endTime = ask.closedAt;
    closed.status = ShiftStatus::closed;
    closed.actualCash = ask.actualCash;
    // Counted minus expected, so a short drawer is negative: 150.30 counted against 150.50
    // expected gives 15030 - 15050 = -20, stored as -0.20. Subtracting in tiyin avoids
    // floating-point residue, and the cast to double keeps the division from dropping the
    // hundredths.
    closed.variance = static_cast<double>(toTiyin(ask.actualCash) - toTiyin(expected)) / 100;
    closed.leftInDrawer = ask.leftInDrawer;
    closed.closeNote = ask.notes;
    closed.updatedAt = ask.closedAt;

    db::ShiftsDao{}.upsert(c, closed);
    // Carried orders lose their session, so that the next session opened adopts them.
    if (!remaining.empty()) orders.setSessionForOrders(c, remaining, std::nullopt);
    const db::OutboxDao outbox;
    // Money of the drawer that the outbox gave up goes to the cloud again, ahead of the close:
    // the cloud counts the drawer from what it holds when the close arrives.
    const int revived = outbox.resurrectDeadMoneyOfSession(c, closed.id);
    // The close depends on the opening of the same session, and an opening may depend on the
    // device's previous close, so the sessions of one drawer form a chain in the outbox.
    outbox.enqueue(c, db::outbox::kSessionClose, closed.id, db::outbox::kPatch,
                   closed.toJson().dump(),
                   {.idempotencyKey = ask.idempotencyKey,
                    .dependencyType = std::string(db::outbox::kSessionOpen),
                    .dependencyId = closed.id});
    return CloseOutcome{.live = std::move(live), .revived = revived};
}

}  // namespace

CashierSessionService::CashierSessionService(std::shared_ptr<db::AppDatabase> database,
                                             std::shared_ptr<EventBus> bus,
                                             std::shared_ptr<PaidOrderCloser> closer,
                                             std::shared_ptr<const ProfileCache> profiles,
                                             ReconciliationPassesReader sweeper)
    : database_(std::move(database)), bus_(std::move(bus)), closer_(std::move(closer)),
      profiles_(std::move(profiles)), sweeper_(std::move(sweeper)) {}

QCoro::Task<std::vector<Shift>> CashierSessionService::listOpen() {
    // The totals of all open sessions are worked out within one database call. Logging waits until
    // it has returned, so the log is not written from inside the database work.
    auto read = [](db::Db& c) {
        std::vector<LiveSession> live;
        for (const Shift& session : db::ShiftsDao{}.listOpen(c))
            live.push_back(withLiveTotals(c, session));
        return live;
    };
    auto reading = database_->run(std::move(read));
    const std::vector<LiveSession> sessions = co_await std::move(reading);
    std::vector<Shift> open;
    open.reserve(sessions.size());
    for (const LiveSession& live : sessions) {
        logUnknownMethods(live);
        open.push_back(live.session);
    }
    co_return open;
}

QCoro::Task<std::optional<Shift>> CashierSessionService::lastClosedForDevice(std::string deviceId) {
    auto find = [deviceId](db::Db& c) { return db::ShiftsDao{}.lastClosedForDevice(c, deviceId); };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<SessionOpening> CashierSessionService::open(SessionOpenAsk ask) {
    // Without a profile cache the settings are absent and the default day end applies. The same
    // instant serves as the opening time when the terminal sent none.
    Opening opening{.ask = std::move(ask),
                    .dayEnd =
                        accountingDayEnd(profiles_ ? profiles_->readSettings() : std::nullopt),
                    .now = DateTime::now()};
    auto store = [opening](db::Db& c) { return storeOpening(c, opening); };
    auto storing = database_->transaction(std::move(store));
    const OpenOutcome outcome = co_await std::move(storing);
    logUnknownMethods(outcome.live);
    // Only a newly stored session is announced. A replay or an already open session changed
    // nothing, so listeners have nothing new to learn.
    if (outcome.kind == SessionOpening::Kind::opened)
        announceSession(bus_.get(), "session.opened", outcome.live.session);
    co_return SessionOpening{outcome.kind, outcome.live.session};
}

// Takes the orders by value, so they live in the coroutine's frame and the references in the loop
// stay valid across each await.
QCoro::Task<void> CashierSessionService::completeStalePaidOrders(std::vector<Order> open) {
    if (open.empty() || !closer_) co_return;
    const std::optional<OrderedJson> settings =
        profiles_ ? profiles_->readSettings() : std::nullopt;
    // Absent settings are passed on as JSON null, which leaves the choice of mode to
    // branchServiceMode.
    const ServiceMode mode = branchServiceMode(settings.value_or(OrderedJson()));
    for (const Order& order : open) {
        // Only orders that stay open after payment are handed over, since among these a paid order
        // can still be waiting for completion. The mode, the order type and the source decide
        // together.
        if (!paymentKeepsOrderOpen(mode, order.orderType, order.source)) continue;
        auto completing = closer_->completeStaleOnSessionClose(order.deviceId, order.id);
        co_await std::move(completing);
    }
}

// Runs one sweep and turns any exception from it into a warning. The session is already closed and
// committed by then, so a failed sweep must not make the close look failed to the caller.
QCoro::Task<void> CashierSessionService::sweepAfterClose(bool deep) {
    const char* kind = deep ? "deep" : "incremental";
    // Held through the pass: a reload may replace the container's sweeper meanwhile.
    const std::shared_ptr<ReconciliationPasses> sweeper = sweeper_ ? sweeper_() : nullptr;
    if (!sweeper) co_return;
    // The text is copied out of the handlers, because an exception's own message may not outlive
    // its handler. An empty text afterwards means the pass threw nothing or gave no message.
    std::string failure;
    try {
        QCoro::Task<ReconciliationResult> pass =
            deep ? sweeper->deepSweepOnce() : sweeper->sweepOnce();
        co_await std::move(pass);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        kCashierSessionServiceLog.warning(std::string("reconciliation ") + kind +
                                              " sweep at session close failed: " + failure,
                                          failure);
    }
}

QCoro::Task<SessionClosing> CashierSessionService::close(SessionCloseAsk ask) {
    // The first look at the session, used to find paid orders worth completing. The decision to
    // close does not rest on it.
    struct Before {
        Shift session;
        std::vector<Order> open;
    };
    auto read = [id = ask.sessionId](db::Db& c) {
        Before before{.session = requireSession(c, id)};
        // A closed session needs no orders here, since the caller returns before using them.
        if (before.session.status == ShiftStatus::open)
            before.open = db::OrdersDao{}.listOpenBySession(c, id);
        return before;
    };
    auto reading = database_->run(std::move(read));
    Before before = co_await std::move(reading);
    // A repeated close ends here with the stored session: no order is completed, no sweep runs and
    // nothing is announced.
    if (before.session.status == ShiftStatus::closed)
        co_return SessionClosing{.alreadyClosed = true, .session = std::move(before.session)};

    // Must run before the closing transaction: an order completed here is no longer open there, so
    // it neither blocks the close nor gets carried to the next session.
    auto completing = completeStalePaidOrders(std::move(before.open));
    co_await std::move(completing);

    auto store = [ask](db::Db& c) { return storeClose(c, ask); };
    auto storing = database_->transaction(std::move(store));
    const CloseOutcome outcome = co_await std::move(storing);
    // Two closes can both pass the first look. The one whose transaction comes second finds the
    // session closed and leaves here, so the closing is announced once.
    if (outcome.alreadyClosed)
        co_return SessionClosing{.alreadyClosed = true, .session = outcome.live.session};
    logUnknownMethods(outcome.live);
    if (outcome.revived > 0) {
        kCashierSessionServiceLog.warning(
            "session " + ask.sessionId + " close: " + std::to_string(outcome.revived) +
            " dead-lettered outbox entr" + (outcome.revived == 1 ? "y" : "ies") +
            " of its money sent again ahead of the close");
    }

    // The sweeps run one after the other, the incremental one first, and each catches its own
    // failure, so the deep one still runs after a failed incremental one. An empty reader skips
    // both.
    if (sweeper_) {
        auto incremental = sweepAfterClose(false);
        co_await std::move(incremental);
        auto deep = sweepAfterClose(true);
        co_await std::move(deep);
    }
    // Sent after the sweeps have ended, with the session and totals as the closing transaction
    // stored them.
    announceSession(bus_.get(), "session.closed", outcome.live.session);
    co_return SessionClosing{.session = outcome.live.session};
}

}  // namespace kelmor
