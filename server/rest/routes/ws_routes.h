// GET "/ws": checks the terminal's query ("deviceId" and "role" required, "token" and
// "employeeId" optional), upgrades the connection and attaches it to the hub. The query may
// carry a token, so neither the query nor the full URL is ever logged.
#pragma once

#include "server/auth/token_storage.h"
#include "server/rest/middleware/auth_middleware.h"
#include "server/rest/router.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class WsHub;

// The name of an employee by id: none when unknown; throws when the lookup fails.
using EmployeeNameLookup =
    std::function<QCoro::Task<std::optional<std::string>>(std::string employeeId)>;

struct WsHandlerOptions {
    // The server's own cloud token store: its absence is worth one warning per process.
    std::shared_ptr<TokenStorage> tokenStorage;
    // How a "token" query parameter is verified; defaults to the bearer check of the pipeline.
    BearerVerifier verify;
    // None until the staff table can be read: the connection then carries no employee name.
    EmployeeNameLookup employeeName;
};

// The hub must outlive the handler's upgrades, or the upgraded socket is closed.
Handler buildWsHandler(WsHub* hub, WsHandlerOptions options);

}  // namespace kelmor
