// The edit leases of orders under "/api/v1/pos/orders": a terminal takes the lease of an order
// while its user edits it, keeps it alive with heartbeats and gives it back. The orders router
// gets every request these routes do not serve.
#pragma once

#include "server/rest/router.h"

#include <chrono>
#include <memory>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

struct LockRoutesDeps {
    std::chrono::seconds lockTtl{30};  // the lifetime of a lease
    bool forceCloseOrders = false;     // whether "force" may take a live lease over
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;  // "order.lockTaken" to a device that lost its lease
};

// POST "/<id>/lock", POST "/<id>/lock/heartbeat", DELETE "/<id>/lock".
Router buildLocksRouter(LockRoutesDeps deps);

}  // namespace kelmor
