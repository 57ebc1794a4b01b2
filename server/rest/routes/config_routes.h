// GET "/api/v1/pos/config": the server switches that change how terminals behave. Open to every
// caller, so a terminal can read it before anyone signs in.
#pragma once

#include "server/rest/router.h"

#include <optional>
#include <string>

namespace kelmor {

// The configuration's switches the route answers; the server is rebuilt when they change.
struct ConfigSwitches {
    bool forceCloseOrders = false;
    bool onlyPin = false;
    bool preReceiptEnabled = false;
    std::optional<std::string> shopPhone;
};

Router buildConfigRouter(ConfigSwitches switches);

}  // namespace kelmor
