// The cashier sessions of the branch's drawers: open one on a terminal (adopting the open
// orders that have no session), list the open ones and the device's last closed one with their
// live totals, and close one with its counted cash, then reconcile with the cloud once. The
// steps every write follows: server/features/write_path.h.
#pragma once

#include "core/models/shift.h"
#include "core/utils/date_time.h"
#include "server/core/ports/reconciliation_sweeper.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class EventBus;
class PaidOrderCloser;
struct Order;
class ProfileCache;
namespace db {
class AppDatabase;
}

struct SessionOpenAsk {
    std::string deviceId;
    std::string employeeId;
    double openingCash = 0.0;
    std::optional<std::string> id;  // as sent, when not blank
    std::optional<DateTime> openedAt;
    std::optional<std::string> idempotencyKey;  // as received
};

struct SessionOpening {
    enum class Kind {
        opened,       // stored now
        alreadyOpen,  // the cashier's open session, with its live totals
        replay,       // the session of that id, as stored
    } kind = Kind::opened;
    Shift session;
};

struct SessionCloseAsk {
    std::string sessionId;
    double actualCash = 0.0;
    std::optional<double> leftInDrawer;
    bool carryUnclosedOrders = false;
    std::optional<std::string> notes;
    DateTime closedAt;
    std::optional<std::string> idempotencyKey;  // as received
};

struct SessionClosing {
    bool alreadyClosed = false;  // nothing written: the session as stored
    Shift session;               // the closed session with its final totals
};

class CashierSessionService {
public:
    // The bus may be null (nothing is announced), and so may the closer (no paid order is
    // completed at a close), the profile cache (the default accounting day end and service
    // mode) and the sweeper (a close runs no reconciliation).
    CashierSessionService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus,
                          std::shared_ptr<PaidOrderCloser> closer,
                          std::shared_ptr<const ProfileCache> profiles,
                          ReconciliationPassesReader sweeper);

    // The open sessions with their live totals.
    QCoro::Task<std::vector<Shift>> listOpen();
    QCoro::Task<std::optional<Shift>> lastClosedForDevice(std::string deviceId);
    // The checks and the opening in one transaction, so that two opens racing for one device or
    // one cashier cannot both pass them. Refusals: RequestInvalid (an employee who is not
    // stored), StateConflict (another session under the id, another cashier's session open on
    // the device).
    QCoro::Task<SessionOpening> open(SessionOpenAsk ask);
    // Completes the session's paid orders that the close policy kept open, then checks the open
    // orders, works out the final totals and closes in one transaction, then runs one
    // reconciliation pass of each kind. Refusals: RecordNotFound, StateConflict (open orders,
    // unless carried over).
    QCoro::Task<SessionClosing> close(SessionCloseAsk ask);

private:
    QCoro::Task<void> completeStalePaidOrders(std::vector<Order> open);
    QCoro::Task<void> sweepAfterClose(bool deep);

    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
    std::shared_ptr<PaidOrderCloser> closer_;
    std::shared_ptr<const ProfileCache> profiles_;
    ReconciliationPassesReader sweeper_;
};

}  // namespace kelmor
