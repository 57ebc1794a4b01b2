#include "server/rest/routes/aggregator_routes.h"

#include "core/models/order.h"
#include "local_db/src/dao/aggregator_orders_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace kelmor {

// Every awaited task below is named before its co_await (GCC 12 and temporaries of a co_await
// expression).

namespace {

// " ,, a,,b " asks for a and b.
std::vector<std::string> idsOf(const std::string& text) {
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

bool fromDeliveryAggregator(const Order& order) {
    return order.source == OrderSource::uzumTezkor || order.source == OrderSource::yandexEats;
}

OrderedJson rowJson(const db::AggregatorOrderRow& row) {
    return OrderedJson{
        {"orderId", row.orderId},
        {"source", row.source},
        {"externalId", row.externalId},
        {"courierPhone", row.courierPhone ? OrderedJson(*row.courierPhone) : OrderedJson()},
        {"courierArrivalAt",
         row.courierArrivalAt ? OrderedJson(row.courierArrivalAt->toIsoString()) : OrderedJson()},
        {"queuedAt", row.queuedAt.toIsoString()}};
}

QCoro::Task<HttpResponse> listAggregatorOrders(std::shared_ptr<db::AppDatabase> database,
                                               HttpRequest request) {
    const std::string asked = request.queryParam("ids").value_or("");
    const bool named = !trimAscii(asked).empty();
    std::vector<std::string> ids = named ? idsOf(asked) : std::vector<std::string>{};
    auto read = [named, ids](db::Db& c) {
        std::vector<std::string> orderIds = ids;
        if (!named) {
            for (const Order& order : db::OrdersDao{}.listActive(c))
                if (fromDeliveryAggregator(order)) orderIds.push_back(order.id);
        }
        return db::AggregatorOrdersDao{}.byOrderIds(c, orderIds);
    };
    auto reading = database->run(std::move(read));
    const auto rows = co_await std::move(reading);
    OrderedJson items = OrderedJson::array();
    for (const auto& [orderId, row] : rows)
        items.push_back(rowJson(row));
    co_return jsonOk(OrderedJson{{"items", std::move(items)}});
}

}  // namespace

Router buildAggregatorRouter(std::shared_ptr<db::AppDatabase> database) {
    Router router;
    router.get("/orders",
               [database](HttpRequest r) { return listAggregatorOrders(database, std::move(r)); });
    return router;
}

}  // namespace kelmor
