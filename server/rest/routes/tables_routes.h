// The floor plan for terminals: the dining tables ("/api/v1/pos/tables") with the one write
// here, a table's versioned status change, and the rooms ("/api/v1/pos/rooms"). The layout
// itself only ever comes from the cloud.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class EventBus;
namespace db {
class AppDatabase;
}

struct TablesRoutesDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> eventBus;  // none: the change is stored and queued, not announced
};

// Paths relative to the mount point "/api/v1/pos/tables".
Router buildTablesRouter(TablesRoutesDeps deps);
// Paths relative to the mount point "/api/v1/pos/rooms".
Router buildRoomsRouter(std::shared_ptr<db::AppDatabase> database);

}  // namespace kelmor
