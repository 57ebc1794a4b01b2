// What the faces read of the stored orders for their answers: a page of a list, one order with
// its status history, one order with its version, the active orders and the aggregator
// details of delivery orders. Each is one read on the database worker; nothing is written.
#pragma once

#include "core/models/order.h"
#include "local_db/src/dao/aggregator_orders_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/orders_dao.h"

#include <QCoroTask>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

namespace db {
class AppDatabase;
}

struct OrderDetail {
    // The order's JSON text (OrdersDao::textOfStored); none: no such order.
    std::optional<std::string> orderText;
    std::optional<std::int64_t> version;
    std::vector<db::OrderStatusEventRow> history;  // oldest first
};

struct OrderWithVersion {
    std::optional<Order> order;
    std::optional<std::int64_t> version;
};

class OrderReads {
public:
    explicit OrderReads(std::shared_ptr<db::AppDatabase> database);

    QCoro::Task<db::OrderListPage> listPage(db::OrderListQuery query, std::int64_t offset,
                                            int pageSize);
    QCoro::Task<OrderDetail> detail(std::string orderId);
    QCoro::Task<std::optional<Order>> find(std::string orderId);
    QCoro::Task<OrderWithVersion> findWithVersion(std::string orderId);
    QCoro::Task<std::vector<Order>> listActive();
    // The aggregator rows of the named orders; with none named, of every active order that came
    // from a delivery aggregator.
    QCoro::Task<std::map<std::string, db::AggregatorOrderRow>>
    aggregatorRows(std::optional<std::vector<std::string>> orderIds);

private:
    std::shared_ptr<db::AppDatabase> database_;
};

}  // namespace kelmor
