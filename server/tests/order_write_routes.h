// A LAN server whose controller mounts one test write route, "POST /test/orders" (the body is
// the order id), answered 201 once the order's insert committed: the LAN API's write path as far
// as the tests of stopping and rebinding the server need it.
#pragma once

#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/tests/orders/order_write_harness.h"

#include <memory>
#include <string>

namespace kelmor::test {

inline Router orderWriteRoutes(std::shared_ptr<db::AppDatabase> database) {
    Router router;
    router.post("/test/orders", [database](HttpRequest request) -> QCoro::Task<HttpResponse> {
        const std::string id = request.body;
        auto insert = [id](db::Db& c) {
            db::OrdersDao().insertNew(c, makeOrder(id, OrderStatus::confirmed));
        };
        co_await database->transaction(insert);
        co_return HttpResponse::text(201, id, "text/plain");
    });
    return router;
}

// The controller's own build, with the write route mounted before the server binds.
inline QCoro::Task<std::shared_ptr<RestServerController>>
buildWithOrderWriteRoutes(ServiceScope& scope) {
    return RestServerController::build(scope, [](RestServer& server) {
        server.addRoutes("/", orderWriteRoutes(server.deps().database));
    });
}

}  // namespace kelmor::test
