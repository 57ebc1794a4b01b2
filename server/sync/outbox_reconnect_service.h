// Makes the outbox drainer react at once instead of at its next timer tick: every local order,
// payment or table event makes every live entry due and starts a tick; when the cloud becomes
// reachable again the retryable dead letters are revived, every attempt count starts afresh, and
// a tick and an incremental reconciliation sweep are started.
#pragma once

#include "core/utils/clock.h"
#include "server/core/services/connectivity_service.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

namespace kelmor {

class EventBus;
class OutboxDrainer;
class ReconciliationPasses;
struct WsMessage;
namespace db {
class AppDatabase;
}

struct OutboxReconnectDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<ConnectivityService> connectivity;
    std::shared_ptr<OutboxDrainer> drainer;
    // None when it could not be built: a return of connectivity then only drains.
    std::shared_ptr<ReconciliationPasses> sweeper;
    // None: only connectivity changes wake the drainer.
    std::shared_ptr<EventBus> bus;
    // Stamps the outbox changes; must outlive the service.
    const Clock* clock = &systemClock();
};

// Made with std::make_shared: a handler under way keeps the service alive until it ends.
class OutboxReconnectService final : public QObject,
                                     public std::enable_shared_from_this<OutboxReconnectService> {
    Q_OBJECT
public:
    explicit OutboxReconnectService(OutboxReconnectDeps deps);
    ~OutboxReconnectService() override;

    // Subscribes to the connectivity states and the event bus; a second call does nothing.
    void start();
    // Cancels both subscriptions; a handler under way ends without waking anything.
    QCoro::Task<void> stop();

    ConnectivityStatus lastStatus() const { return lastStatus_; }

private:
    void onWriteSignal(const WsMessage& message);
    void onState(const ConnectivityState& state);
    static QCoro::Task<void> kickFromWrite(std::shared_ptr<OutboxReconnectService> self);
    static QCoro::Task<void> reviveOnReturn(std::shared_ptr<OutboxReconnectService> self);
    static QCoro::Task<void> sweepDetached(std::shared_ptr<ReconciliationPasses> sweeper);
    void kickDrainer();

    OutboxReconnectDeps deps_;
    QMetaObject::Connection stateSubscription_;
    QMetaObject::Connection eventSubscription_;
    ConnectivityStatus lastStatus_ = ConnectivityStatus::unknown;
    bool started_ = false;
    bool stopped_ = false;
    bool clearing_ = false;    // a local write's clear is on its way
    bool clearAgain_ = false;  // and another write came meanwhile
};

}  // namespace kelmor
