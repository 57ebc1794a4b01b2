/*
 * Carries closes and openings of cashier sessions made on the cloud into the local database. run()
 * keeps passes from overlapping and asks whether a cloud session is held before pass() starts. A
 * pass looks up each synchronised open local session on the cloud, hands the closed ones that have
 * a cash count to mirrorClose(), and then lets materializeCloudActive() add the cloud's active
 * session if its id is not known locally. Each local change is a transaction of its own, announced
 * on the bus once it has finished.
 */
#include "server/sync/session_inbound_reconciler.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/features/write_path.h"
#include "server/sync/manifest_client.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

namespace {

const Logger kSessionInboundReconcilerLog{"session_inbound"};

// Up to 15 significant digits without trailing zeros: 1250.50 gives "1250.5". An absent amount
// reads "null", which keeps it distinct from 0 in the log.
std::string amountText(std::optional<double> amount) {
    if (!amount) return "null";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", *amount);
    return buffer;
}

void announceSession(EventBus* bus, const char* type, const Shift& session) {
    OrderedJson payload = OrderedJson::object();
    payload["session"] = session.toJson();
    announce(bus, type, std::move(payload));
}

}  // namespace

SessionInboundReconciler::SessionInboundReconciler(std::shared_ptr<db::AppDatabase> database,
                                                   std::shared_ptr<CloudSessionPuller> puller,
                                                   std::shared_ptr<EventBus> bus,
                                                   const Clock& clock,
                                                   CloudSessionCheck sessionHeld)
    : database_(std::move(database)), puller_(std::move(puller)), bus_(std::move(bus)),
      clock_(&clock), sessionHeld_(std::move(sessionHeld)) {}

QCoro::Task<SessionInboundResult> SessionInboundReconciler::run() {
    // The flag is set before the first wait, so a call arriving while this one is suspended
    // returns zeros at once.
    if (running_) co_return SessionInboundResult{};
    running_ = true;
    QCoro::Task<bool> askingSession = cloudSessionHeld(sessionHeld_);
    const bool held = co_await std::move(askingSession);
    if (!held) {
        running_ = false;
        co_return SessionInboundResult{};
    }
    SessionInboundResult result;
    // A failure of the pass is held until running_ is cleared. Rethrown earlier, it would leave
    // the flag set and every later run would return zeros.
    std::exception_ptr failure;
    try {
        QCoro::Task<SessionInboundResult> running = pass();
        result = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    running_ = false;
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<SessionInboundResult> SessionInboundReconciler::pass() {
    auto listOpen = [](db::Db& c) { return db::ShiftsDao{}.listOpen(c); };
    QCoro::Task<std::vector<Shift>> listing = database_->run(std::move(listOpen));
    // A snapshot: sessions opened locally while the lookups below wait are left to the next pass.
    const std::vector<Shift> open = co_await std::move(listing);

    SessionInboundResult result;
    for (const Shift& session : open) {
        // The cloud never acknowledged it: it cannot have closed it.
        if (!session.syncedAt) continue;
        QCoro::Task<CloudSessionResult> lookup = puller_->fetchById(session.id);
        const CloudSessionResult cloud = co_await std::move(lookup);
        // Only a found session with a state can lead to a close. Any other answer leaves the local
        // session open.
        if (cloud.lookup != CloudSessionLookup::found || !cloud.state) continue;
        if (cloud.state->isOpen) continue;
        // Without a counted amount there is no actual cash to record, so the session stays open.
        // Being open, it is looked up again on each later pass and logged again until it is closed
        // locally or the cloud gives a count.
        if (!cloud.state->actualCash) {
            kSessionInboundReconcilerLog.severe(
                "smena " + session.shiftNumber + " (" + session.id +
                ") bulutda YOPILGAN, lekin sanalgan naqd yo'q \u2014 lokalda OCHIQ "
                "qoldirildi. Kassada sanab yopish kerak.");
            ++result.uncounted;
            continue;
        }
        // If this throws, the pass ends here, but the sessions mirrored before it stay closed
        // because each had its own transaction.
        QCoro::Task<void> mirroring = mirrorClose(session, *cloud.state, *cloud.state->actualCash);
        co_await std::move(mirroring);
        ++result.closed;
    }
    // Runs after the closes, so a session the cloud has replaced is already closed locally when
    // its successor is added. It also runs when no local session is open.
    QCoro::Task<std::int64_t> creating = materializeCloudActive();
    result.created = co_await std::move(creating);
    // Sessions without a count do not trigger this summary on their own; they were logged above.
    if (result.closed > 0 || result.created > 0) {
        kSessionInboundReconcilerLog.warning("session inbound: " + std::to_string(result.closed) +
                                             " yopildi, " + std::to_string(result.created) +
                                             " yaratildi, " + std::to_string(result.uncounted) +
                                             " sanalmagan");
    }
    co_return result;
}

// Takes its arguments by value, so they stay valid across the waits whatever the caller does.
QCoro::Task<void> SessionInboundReconciler::mirrorClose(Shift session, CloudSessionState cloud,
                                                        double actualCash) {
    const DateTime closedAt = cloud.closedAt.value_or(clock_->now());
    // The cloud's expected cash wins, and the local figure fills in only when the cloud has none.
    const std::optional<double> expected =
        cloud.expectedCash ? cloud.expectedCash : session.expectedCash;
    std::optional<double> variance = cloud.discrepancy;
    // Counted minus expected, so a shortage is negative: 480 counted against 500 expected gives
    // -20. With no expected amount on either side the variance stays null, not zero.
    if (!variance && expected) variance = actualCash - *expected;

    Shift closed = session;
    closed.endTime = closedAt;
    closed.status = ShiftStatus::closed;
    closed.expectedCash = expected;
    closed.actualCash = actualCash;
    closed.variance = variance;
    // Taken from the cloud as it is, with no local fallback, unlike the expected cash above and
    // the note below.
    closed.leftInDrawer = cloud.leftInDrawer;
    closed.closeNote = cloud.notes ? cloud.notes : session.closeNote;
    // The time of the close, not of this pass, unless the cloud gave no closing time.
    closed.updatedAt = closedAt;

    // The close and the detachment of its open orders stand or fall together.
    auto store = [closed, closedAt](db::Db& c) {
        // The open orders are found by their session id, so they are listed before that link is
        // cleared. They end up with no session at all.
        const db::OrdersDao orders;
        std::vector<std::string> ids;
        for (const Order& order : orders.listOpenBySession(c, closed.id))
            ids.push_back(order.id);
        db::ShiftsDao{}.upsert(c, closed);
        if (!ids.empty()) orders.setSessionForOrders(c, ids, std::nullopt);
        // The close came from the cloud, so the row is marked as synchronised at the closing time,
        // after the upsert that writes it.
        db::ShiftsDao{}.markSynced(c, closed.id, closedAt);
        return ids.size();
    };
    QCoro::Task<std::size_t> storing = database_->transaction(std::move(store));
    const std::size_t moved = co_await std::move(storing);
    announceSession(bus_.get(), "session.closed", closed);
    kSessionInboundReconcilerLog.warning(
        "smena " + session.shiftNumber + " bulutda yopilgan \u2014 lokalda ko'zgulandi (actual=" +
        amountText(actualCash) + ", variance=" + amountText(variance) + ", " +
        std::to_string(moved) + " ochiq buyurtma keyingi smenaga o'tkazildi)");
}

QCoro::Task<std::int64_t> SessionInboundReconciler::materializeCloudActive() {
    QCoro::Task<CloudSessionResult> lookup = puller_->fetchActive();
    const CloudSessionResult active = co_await std::move(lookup);
    // No active session, a failed lookup or one that is not open all count as nothing created.
    if (active.lookup != CloudSessionLookup::found || !active.state || !active.state->isOpen)
        co_return 0;
    const CloudSessionState& cloud = *active.state;
    const DateTime now = clock_->now();
    // Only the id is required from the cloud. A missing number becomes a dash, missing employee
    // and device ids become empty, missing opening cash becomes 0, and a missing opening time
    // becomes now.
    Shift session{.id = cloud.id,
                  .shiftNumber = cloud.shiftNumber.value_or("\u2014"),
                  .userId = cloud.employeeId.value_or(""),
                  .userName = "",
                  .startTime = cloud.openedAt.value_or(now),
                  .beginningCash = cloud.openingCash.value_or(0.0),
                  .status = ShiftStatus::open,
                  .deviceId = cloud.deviceId.value_or(""),
                  .createdAt = cloud.openedAt.value_or(now),
                  .updatedAt = now,
                  .syncedAt = now};
    // Only when the branch does not hold it yet, checked and written in one visit.
    auto store = [session](db::Db& c) {
        const db::ShiftsDao shifts;
        // Any local row with this id stops the insert, whatever its status. A session already
        // closed here is therefore not reopened while the cloud still lists it as active.
        if (shifts.findById(c, session.id)) return false;
        shifts.upsert(c, session);
        // The sync mark matters later: pass() skips sessions without syncedAt, so an unmarked one
        // would never have its cloud close mirrored.
        shifts.markSynced(c, session.id, *session.syncedAt);
        return true;
    };
    QCoro::Task<bool> storing = database_->transaction(std::move(store));
    const bool created = co_await std::move(storing);
    if (!created) co_return 0;
    announceSession(bus_.get(), "session.opened", session);
    kSessionInboundReconcilerLog.warning("bulutda ochilgan smena " + session.shiftNumber + " (" +
                                         session.id + ") lokalda yaratildi");
    co_return 1;
}

}  // namespace kelmor
