// The floor plan for terminals (TableService): the dining tables ("/api/v1/pos/tables") with
// a table's versioned status change, and the rooms ("/api/v1/pos/rooms").
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class TableService;

// Paths relative to the mount point "/api/v1/pos/tables".
Router buildTablesRouter(std::shared_ptr<TableService> tables);
// Paths relative to the mount point "/api/v1/pos/rooms".
Router buildRoomsRouter(std::shared_ptr<TableService> tables);

}  // namespace kelmor
