/*
 * Answers one listing of aggregator order rows. The handler splits the optional "ids" query value,
 * hands the result to OrderReads, waits for the rows and encodes them under "items". Nothing is
 * kept here between requests: the route holds a shared pointer to OrderReads, and each request's
 * coroutine takes its own copy.
 */
#include "server/rest/routes/aggregator_routes.h"

#include "server/features/orders/order_reads.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kelmor {

namespace {

// " ,, a,,b " asks for a and b.
std::vector<std::string> idsOf(const std::string& text) {
    // A missing comma is clamped to the text's end, so the last piece needs no special case. For
    // "a,b" start goes 0, 2, 4, and 4 > 3 ends the loop.
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string id = trimAscii(std::string_view(text).substr(start, comma - start));
        if (!id.empty()) ids.push_back(std::move(id));
        start = comma + 1;
    }
    return ids;
}

OrderedJson rowJson(const db::AggregatorOrderRow& row) {
    // Absent courier values are written as null, so the keys are present in every row.
    return OrderedJson{
        {"orderId", row.orderId},
        {"source", row.source},
        {"externalId", row.externalId},
        {"courierPhone", row.courierPhone ? OrderedJson(*row.courierPhone) : OrderedJson()},
        {"courierArrivalAt",
         row.courierArrivalAt ? OrderedJson(row.courierArrivalAt->toIsoString()) : OrderedJson()},
        {"queuedAt", row.queuedAt.toIsoString()}};
}

QCoro::Task<HttpResponse> listAggregatorOrders(std::shared_ptr<OrderReads> orders,
                                               HttpRequest request) {
    const std::string asked = request.queryParam("ids").value_or("");
    // Stays unset for a missing or blank "ids"; "," is not blank and passes an empty list instead.
    std::optional<std::vector<std::string>> ids;
    if (!trimAscii(asked).empty()) ids = idsOf(asked);
    auto reading = orders->aggregatorRows(std::move(ids));
    const auto rows = co_await std::move(reading);
    OrderedJson items = OrderedJson::array();
    for (const auto& [orderId, row] : rows)
        items.push_back(rowJson(row));
    co_return jsonOk(OrderedJson{{"items", std::move(items)}});
}

}  // namespace

Router buildAggregatorRouter(std::shared_ptr<OrderReads> orders) {
    Router router;
    router.get("/orders",
               [orders](HttpRequest r) { return listAggregatorOrders(orders, std::move(r)); });
    return router;
}

}  // namespace kelmor
