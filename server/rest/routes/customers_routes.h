// The branch's customers under "/api/v1/pos/customers": looked up by phone or a search text,
// and registered at the till once per phone, each new customer queued for the cloud in the
// same transaction.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

namespace db {
class AppDatabase;
}

// GET "/", POST "/".
Router buildCustomersRouter(std::shared_ptr<db::AppDatabase> database);

}  // namespace kelmor
