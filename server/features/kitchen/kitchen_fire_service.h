// Sends an order's new amounts and its queued cancellations to the kitchen: loads what the
// routing needs, records in one transaction what was sent and printed together with the kitchen
// tickets themselves (kept until their printer's final result, so a kill of the program loses
// none), and then publishes every ticket as "print.requested" on the event bus. Keeps no state;
// every operation reads groups, bindings and names anew.
#pragma once

#include "core/utils/clock.h"
#include "printing/src/kitchen/kitchen_dispatch_service.h"
#include "printing/src/model/printer_group.h"
#include "server/features/kitchen/kitchen_fire.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

class KitchenFireService final : public KitchenFire {
public:
    using GroupLoader = std::function<QCoro::Task<std::vector<PrinterGroup>>()>;
    using IdSource = std::function<std::string()>;

    // The cancellation tickets of a cancelled order say this.
    static constexpr const char* kOrderCancelledMessage = "BUYURTMA BEKOR QILINDI";

    // The clock must outlive the service (systemClock() does). Without an id source every job
    // gets a new version 4 UUID.
    KitchenFireService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<EventBus> bus,
                       GroupLoader loadGroups, IdSource newId = {},
                       const Clock& clock = systemClock());

    // The stamps go onto the order as stored when they are written, in one transaction with
    // the printed marks, so that a change made while the tickets went out is kept.
    QCoro::Task<KitchenFireResult> fire(std::string orderId, std::optional<std::string> message,
                                        std::optional<std::string> requestedBy) override;
    QCoro::Task<KitchenFireResult>
    fireOrderCancellation(std::string orderId, std::optional<std::string> requestedBy,
                          std::optional<std::string> reason) override;
    QCoro::Task<KitchenFireResult>
    fireQueuedCancellations(std::string orderId, std::optional<std::string> requestedBy) override;
    QCoro::Task<int> recordRemovedItems(Order after, Order before,
                                        std::optional<std::string> reason) override;

    // The label printed for an order type.
    static std::string orderTypeLabel(OrderType type);

private:
    struct Loaded;
    QCoro::Task<Loaded> load(std::string orderId) const;
    QCoro::Task<KitchenDispatchInput> prepare(const Order& order,
                                              std::vector<CancelledKitchenItem> cancellations,
                                              std::optional<std::string> requestedBy,
                                              DateTime firedAt) const;
    void publish(const std::vector<PrintJob>& jobs) const;

    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
    GroupLoader loadGroups_;
    IdSource newId_;
    const Clock* clock_;
    KitchenDispatchService dispatch_;
};

// Each route table's own service over the database and the bus, routing through the printer
// groups as stored at the moment of each operation.
KitchenFireFactory kitchenFireFactory(std::shared_ptr<db::AppDatabase> database,
                                      std::shared_ptr<EventBus> bus);

}  // namespace kelmor
