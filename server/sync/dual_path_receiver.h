// The live path of changes made outside the branch: takes the cloud events the cloud WebSocket
// client puts on the bus ("cloud.event.received"), drops echoes of this server's own writes and
// changes the local data already has, writes order, payment, table-status and PIN changes, and
// puts each applied event back on the bus marked "fromCloud" for the terminals. Events of one
// record are applied one at a time in arrival order; different records go side by side.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/json_fwd.h"
#include "server/features/orders/order_status_event_service.h"

#include <QCoroTask>
#include <QObject>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}
class EventBus;
struct OrderItem;
struct WsMessage;

struct DualPathReceiverDeps {
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<db::AppDatabase> database;
    std::string deviceId;  // this server's own: events it made come back as echoes
    const Clock* clock = &systemClock();
};

// Made with std::make_shared: a chain under way keeps a weak reference only.
class DualPathReceiver final : public QObject,
                               public std::enable_shared_from_this<DualPathReceiver> {
    Q_OBJECT
public:
    explicit DualPathReceiver(DualPathReceiverDeps deps);

    // Listens to the bus; a second call does nothing.
    void start();
    // Stops listening; events not yet begun are dropped.
    QCoro::Task<void> stop();
    bool isStarted() const { return static_cast<bool>(subscription_); }
    // Events taken and not yet finished.
    std::size_t pending() const;

    // Applies one unwrapped cloud event; true when it changed the database. Throws for an event
    // it cannot read (an unknown status name, an unreadable record).
    QCoro::Task<bool> apply(std::string type, std::optional<OrderedJson> payload,
                            std::optional<std::int64_t> lsn);

    // The cloud's lines over the local ones: a matching line keeps what the kitchen did here,
    // and local lines the cloud lacks stay, after the cloud's.
    static std::vector<OrderItem> unionItems(const std::vector<OrderItem>& cloud,
                                             const std::vector<OrderItem>& local);

private:
    struct PendingEvent {
        std::string type;
        std::optional<OrderedJson> payload;
        std::optional<std::int64_t> lsn;
    };

    void onEvent(const WsMessage& message);
    static QCoro::Task<void> runChain(std::weak_ptr<DualPathReceiver> weak, std::string key);
    QCoro::Task<void> handle(PendingEvent event);

    QCoro::Task<bool> applyOrderUpsert(OrderedJson payload);
    QCoro::Task<bool> applyOrderStatus(OrderedJson payload, std::optional<std::int64_t> lsn);
    QCoro::Task<bool> applyPayment(OrderedJson payload);
    QCoro::Task<bool> applyTableStatus(OrderedJson payload);
    QCoro::Task<bool> applyEmployeePinChanged(OrderedJson payload);

    DualPathReceiverDeps deps_;
    OrderStatusEventService statusEvents_;
    QMetaObject::Connection subscription_;
    // Per record ("order:<id>", "table:<id>", …): the events waiting behind the one under way.
    std::map<std::string, std::deque<PendingEvent>> chains_;
};

}  // namespace kelmor
