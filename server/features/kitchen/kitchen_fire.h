// What the order routes ask of the kitchen side: send an order's unfired lines to the kitchen
// printers and displays, and print cancellation tickets for what the kitchen already has. The
// routes reach it only through this interface, so they do not depend on how tickets are routed and
// printed.
#pragma once

#include "core/models/order.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

// What one firing sent.
struct KitchenFireResult {
    std::int64_t jobs = 0;  // kitchen tickets emitted
    // Product ids of lines that neither a printer group nor a kitchen display takes: they
    // stay unsent until their product is bound.
    std::vector<std::string> unbound;
    std::vector<std::string> fired;  // ids of the lines fired
    bool operator==(const KitchenFireResult&) const = default;

    // {"jobs", "unbound", "fired"}
    OrderedJson toJson() const;
};

class KitchenFire {
public:
    virtual ~KitchenFire() = default;

    // Sends the unfired amounts and the pending cancellations of the order to the kitchen and
    // records them as fired. Without a message the order's note is the ticket's message.
    // db::StateError "Order <id> not found" for an unknown order.
    virtual QCoro::Task<KitchenFireResult> fire(std::string orderId,
                                                std::optional<std::string> message,
                                                std::optional<std::string> requestedBy) = 0;
    // Prints every fired line of the order as cancelled (the whole order is gone).
    virtual QCoro::Task<KitchenFireResult>
    fireOrderCancellation(std::string orderId, std::optional<std::string> requestedBy,
                          std::optional<std::string> reason) = 0;
    // Prints the order's queued cancellations and marks them printed.
    virtual QCoro::Task<KitchenFireResult>
    fireQueuedCancellations(std::string orderId, std::optional<std::string> requestedBy) = 0;
    // Queues the fired amounts that the change from `before` to `after` removed; returns how
    // many cancellations were queued.
    virtual QCoro::Task<int> recordRemovedItems(Order after, Order before,
                                                std::optional<std::string> reason) = 0;
};

// Makes the kitchen side for one route table; null while the branch has none.
using KitchenFireFactory = std::function<std::shared_ptr<KitchenFire>()>;

}  // namespace kelmor
