// The kitchen display monitors' routes under "/api/v1/kds": the board of the orders fired to a
// monitor's KDS groups, the group list and product cards, and the kitchen actions (item status,
// bump, recall, bulk recall, stop and cancellation acknowledgements). Order statuses change only
// through the order write service, in the name of the server itself.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class EventBus;
class OrderWriteService;
class ProfileCache;
struct ServerConfig;
namespace db {
class AppDatabase;
}

struct KdsRoutesDeps {
    std::shared_ptr<const ServerConfig> config;  // deviceId, kdsActiveMaxAgeHours
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;
    std::shared_ptr<ProfileCache> profileCache;  // the kitchen targets; none: the defaults
    std::shared_ptr<OrderWriteService> orderWrites;
};

// Paths relative to the mount point.
Router buildKdsRouter(KdsRoutesDeps deps);

}  // namespace kelmor
