#include "server/features/orders/order_status_event_service.h"

#include <stdexcept>

namespace kelmor {

OrderStatusEventService::OrderStatusEventService(db::AppDatabase& database, const Clock& clock,
                                                 UuidGenerator uuid)
    : database_(&database), clock_(&clock), uuid_(std::move(uuid)) {}

QCoro::Task<OrderStatusEventRecord> OrderStatusEventService::append(std::string, std::string,
                                                                    OrderStatus,
                                                                    StatusEventOptions) {
    throw std::logic_error("todo");
    co_return OrderStatusEventRecord{};
}

OrderStatusEventRecord OrderStatusEventService::append(db::Db&, const std::string&,
                                                       const std::string&, OrderStatus,
                                                       const StatusEventOptions&) const {
    throw std::logic_error("todo");
}

}  // namespace kelmor
