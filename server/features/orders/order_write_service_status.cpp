#include "server/features/orders/order_write_service.h"

#include <stdexcept>

namespace kelmor {

QCoro::Task<OrderWriteResult> OrderWriteService::changeStatus(std::string, OrderStatus,
                                                              std::int64_t, std::string,
                                                              StatusChangeOptions) {
    throw std::logic_error("changeStatus not built yet");
    co_return OrderWriteResult{};
}

}  // namespace kelmor
