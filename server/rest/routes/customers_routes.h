// The branch's customers under "/api/v1/pos/customers" (CustomerService): looked up by phone
// or a search text, and registered at the till once per phone.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class CustomerService;

// GET "/", POST "/".
Router buildCustomersRouter(std::shared_ptr<CustomerService> customers);

}  // namespace kelmor
