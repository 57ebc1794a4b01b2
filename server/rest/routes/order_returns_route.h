// POST "/<id>/returns" of the orders router: a return (refund) of some or all lines of a
// completed order, stored with its outbox entry and its restock in one transaction; once the
// order's returns cover every line, the order is cancelled as a full refund.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class OrderWriteService;
namespace db {
class AppDatabase;
}

struct OrderReturnsDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<OrderWriteService> orderWrites;
};

Handler buildOrderReturnsHandler(OrderReturnsDeps deps);

}  // namespace kelmor
