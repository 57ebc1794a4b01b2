// Closes the gaps the outbox can leave between the branch and the cloud: it compares the
// branch's orders, payments, cash movements and debt repayments with the cloud's sync manifest
// and with the outbox, and repairs each difference in the safe direction (revive a dead letter,
// send again what has no entry and is not on the cloud, mark what the cloud holds, pull what
// only the cloud has). Money taken at the branch must never be lost. Also carries order status
// changes made on the cloud back into the branch (the inbound status pass).
#pragma once

#include "core/enums/order_status.h"
#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/timer_source.h"
#include "server/auth/cloud_session_check.h"
#include "server/core/ports/reconciliation_sweeper.h"
#include "server/sync/manifest_client.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelmor {

class EventBus;
class OrderWriteService;
namespace db {
class AppDatabase;
}

// The outbox as one pass sees it, read once at its start: keys are entity type + "|" + id.
struct ReconciliationRepairContext {
    std::set<std::string> liveKeys;
    std::set<std::string> deadKeys;
    std::set<std::string> deadDependencyKeys;  // parents named by dead letters

    // The record's own entry is dead, or an entry that depends on it is.
    bool hasDeadChain(const std::string& key) const {
        return deadKeys.contains(key) || deadDependencyKeys.contains(key);
    }
};

// The manifest of one pass, by key ("order|o1").
using ManifestMap = std::map<std::string, ManifestEntry>;

struct InboundStatusResult {
    std::int64_t attempted = 0;  // orders whose status differed and a change was tried
    std::int64_t applied = 0;    // those that took the cloud's status
};

struct ReconciliationSweeperDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<CloudManifestClient> manifestClient;
    std::shared_ptr<CloudOrderPuller> orderPuller;
    std::shared_ptr<CloudPaymentPuller> paymentPuller;
    std::shared_ptr<CloudDebtLedgerPuller> debtLedgerPuller;
    // Given to the sweeper's own order write path (the inbound status pass announces there).
    std::shared_ptr<EventBus> bus;
    std::string branchId;
    std::string deviceId;
    // The start of the incremental window.
    std::function<DateTime()> windowProvider;
    std::chrono::seconds interval{300};
    std::chrono::seconds deepWindow{259200};
    std::chrono::seconds deepInterval{1800};
    const TimerSource* timers = nullptr;  // null: the Qt timers
    const Clock* clock = nullptr;         // null: the system clock
    // Asked before every pass: without a session a pass asks the cloud nothing and returns
    // zeros.
    CloudSessionCheck sessionHeld;
};

class ReconciliationSweeper final : public ReconciliationPasses,
                                    public std::enable_shared_from_this<ReconciliationSweeper> {
public:
    explicit ReconciliationSweeper(ReconciliationSweeperDeps deps);
    ~ReconciliationSweeper() override;
    ReconciliationSweeper(const ReconciliationSweeper&) = delete;
    ReconciliationSweeper& operator=(const ReconciliationSweeper&) = delete;

    QCoro::Task<ReconciliationResult> sweepOnce() override;
    QCoro::Task<ReconciliationResult> deepSweepOnce() override;
    // Applies order status changes made on the cloud through the order write path. Returns
    // zeros at once while a previous inbound pass runs. Raises only for a database failure
    // outside the guarded status change.
    QCoro::Task<InboundStatusResult> pullInboundStatusOnce();

    // The two periodic sweeps (300 s and 1800 s by default); nothing when already started. No
    // pass runs at start.
    void start();
    // Cancels the timers; a running pass goes on.
    void stop();
    // Stops for good: a running pass does nothing after its next wait (no statement on a
    // database about to close, no entry for a branch no longer selected).
    void dispose();
    bool isDisposed() const { return disposed_; }

    std::optional<DateTime> lastRunAt() const override { return lastRunAt_; }
    ReconciliationResult lastResult() const override { return lastResult_; }
    ReconciliationResult lastDeepResult() const override { return lastDeepResult_; }
    const std::string& branchId() const { return deps_.branchId; }

    // The key of the inbound status cursor in the reconciliation state.
    std::string inboundCursorKey() const { return deps_.branchId + "#inbound"; }

private:
    QCoro::Task<ReconciliationResult> incrementalPass();
    QCoro::Task<ReconciliationResult> deepPass();
    QCoro::Task<InboundStatusResult> inboundPass();
    QCoro::Task<ManifestMap> pageManifest(std::int64_t sinceLsn);
    // Throws when the sweeper was disposed while the pass waited.
    void checkLive() const;
    DateTime now() const;

    ReconciliationSweeperDeps deps_;
    std::unique_ptr<OrderWriteService> writeService_;
    std::unique_ptr<TimerHandle> incrementalTimer_;
    std::unique_ptr<TimerHandle> deepTimer_;
    bool running_ = false;
    bool inboundRunning_ = false;
    bool disposed_ = false;
    ReconciliationResult lastResult_;
    ReconciliationResult lastDeepResult_;
    std::optional<DateTime> lastRunAt_;
};

}  // namespace kelmor
