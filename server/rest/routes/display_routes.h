// The customer queue screen: GET "/display" answers its page and GET "/api/v1/display/queue"
// the tickets being prepared and ready, computed afresh from the stored orders on every poll.
// Both are open to any browser on the LAN; nothing here writes.
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class OrderReads;

// Full paths: mount at "/".
Router buildDisplayRouter(std::shared_ptr<OrderReads> orders);

}  // namespace kelmor
