// The kitchen display monitors' routes under "/api/v1/kds": the board of the orders fired to a
// monitor's KDS groups, the group list and product cards, and the kitchen actions (item status,
// bump, recall, bulk recall, stop and cancellation acknowledgements). Order statuses change only
// through the order write service, in the name of the server itself.
#pragma once

#include "server/rest/router.h"

#include <memory>
#include <string>

namespace kelmor {

class EventBus;
class OrderWriteService;
class ProfileCache;
namespace db {
class AppDatabase;
}

struct KdsRoutesDeps {
    std::string deviceId;           // the server's own id: the author of the kitchen's changes
    int kdsActiveMaxAgeHours = 24;  // the oldest fired order a board may ask for
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;
    std::shared_ptr<ProfileCache> profileCache;  // the kitchen targets; none: the defaults
    std::shared_ptr<OrderWriteService> orderWrites;
};

// Paths relative to the mount point.
Router buildKdsRouter(KdsRoutesDeps deps);

}  // namespace kelmor
