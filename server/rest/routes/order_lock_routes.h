// The edit leases of orders under "/api/v1/pos/orders": a terminal takes the lease of an order
// while its user edits it, keeps it alive with heartbeats and gives it back. The orders router
// gets every request these routes do not serve.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class EventBus;
struct ServerConfig;
namespace db {
class AppDatabase;
}

struct LockRoutesDeps {
    std::shared_ptr<const ServerConfig> config;  // lockTtl, forceCloseOrders
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;  // "order.lockTaken" to a device that lost its lease
};

// POST "/<id>/lock", POST "/<id>/lock/heartbeat", DELETE "/<id>/lock".
Router buildLocksRouter(LockRoutesDeps deps);

}  // namespace kelmor
