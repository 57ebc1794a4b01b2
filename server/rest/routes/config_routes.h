// GET "/api/v1/pos/config": the server switches that change how terminals behave. Open to every
// caller, so a terminal can read it before anyone signs in.
#pragma once

#include "server/rest/router.h"

#include <functional>
#include <optional>
#include <string>

namespace kelmor {

// Each function answers the current configuration's value of the same name.
Router buildConfigRouter(std::function<bool()> forceCloseOrders, std::function<bool()> onlyPin,
                         std::function<bool()> preReceiptEnabled,
                         std::function<std::optional<std::string>()> shopPhone);

}  // namespace kelmor
