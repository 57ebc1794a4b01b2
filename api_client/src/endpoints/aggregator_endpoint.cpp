#include "api_client/src/endpoints/aggregator_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"
#include "api_client/src/path_segment.h"

namespace kelmor {

namespace {

const std::string kOrdersPath = "/api/v1/pos/orders/";

}  // namespace

AggregatorEndpoint::AggregatorEndpoint(std::shared_ptr<CloudClient> client, std::string basePath)
    : client_(std::move(client)), basePath_(std::move(basePath)) {}

QCoro::Task<std::vector<PendingAggregatorOrder>> AggregatorEndpoint::pending() const {
    const std::string path = basePath_ + "/pending";
    return endpoint::getObjectList<PendingAggregatorOrder>(
        client_->http(), path,
        "Failed to load aggregator queue: ", &PendingAggregatorOrder::fromJson, path);
}

QCoro::Task<OrderedJson> AggregatorEndpoint::fetchOrder(std::string orderId) const {
    const std::string path = kOrdersPath + pathSegment(orderId);
    QCoro::Task<CloudResponse> call = client_->http().get(path);
    const CloudResponse r = co_await std::move(call);
    endpoint::throwIfRefused(r, path);
    const OrderedJson& body = endpoint::okBody(r, "Failed to load order " + orderId + ": ");
    co_return endpoint::asObject(body, "order");
}

QCoro::Task<void> AggregatorEndpoint::markDelivered(std::string orderId,
                                                    std::int64_t revision) const {
    const std::string path = basePath_ + "/" + pathSegment(orderId) + "/delivered";
    CloudRequestOptions options;
    options.query = {{"revision", std::to_string(revision)}};
    QCoro::Task<CloudResponse> call = client_->http().post(path, OrderedJson(), options);
    const CloudResponse r = co_await std::move(call);
    endpoint::throwIfRefused(r, path);
    if (r.status != 200 && r.status != 204)
        endpoint::fail("Failed to ack order " + orderId + ": ", r.status);
}

}  // namespace kelmor
