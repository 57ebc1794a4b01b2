#include "server/features/orders/order_write_ownership.h"

#include "core/models/order.h"

#include <stdexcept>

namespace kelmor {

void assertMayWriteToOrder(db::Db&, const std::optional<std::string>&, const Order&, bool) {
    throw std::logic_error("todo");
}

QCoro::Task<void> assertMayWriteToOrder(db::AppDatabase&, std::optional<std::string>, Order,
                                        bool) {
    throw std::logic_error("todo");
    co_return;
}

}  // namespace kelmor
