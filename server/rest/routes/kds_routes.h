// The kitchen display monitors' routes under "/api/v1/kds": the board of the orders fired to a
// monitor's KDS groups (KdsBoard), the group list and product cards, and the kitchen actions
// (item status, bump, recall, bulk recall, stop and cancellation acknowledgements: KdsService).
#pragma once

#include "server/rest/router.h"

#include <memory>

namespace kelmor {

class KdsBoard;
class KdsService;

struct KdsRoutesDeps {
    int kdsActiveMaxAgeHours = 24;  // the oldest fired order a board may ask for
    std::shared_ptr<KdsBoard> board;
    std::shared_ptr<KdsService> kitchen;
};

// Paths relative to the mount point.
Router buildKdsRouter(KdsRoutesDeps deps);

}  // namespace kelmor
