// The cloud's delivery-aggregator queue: the orders waiting for the branch, one cloud order,
// and the acknowledgement of a taken order at its revision.
#pragma once

#include "api_client/src/models/pending_aggregator_order.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

class AggregatorEndpoint {
public:
    explicit AggregatorEndpoint(std::shared_ptr<CloudClient> client,
                                std::string basePath = "/api/v1/pos/aggregator/orders");

    // CloudRefusedException for 401 and 403; CloudCallFailed "Failed to load aggregator
    // queue: " + status unless 200 with a body; one unreadable entry fails the queue.
    QCoro::Task<std::vector<PendingAggregatorOrder>> pending() const;
    // The cloud order object as it came. "Failed to load order " + id + ": " + status.
    QCoro::Task<nlohmann::ordered_json> fetchOrder(std::string orderId) const;
    // Done on 200 or 204. "Failed to ack order " + id + ": " + status otherwise.
    QCoro::Task<void> markDelivered(std::string orderId, std::int64_t revision) const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
};

}  // namespace kelmor
