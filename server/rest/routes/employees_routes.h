// GET "/" and POST "/verify-pin", mounted at "/api/v1/pos/employees" and
// "/api/v1/kds/employees": the branch's staff in the public form (never any PIN data) and the
// PIN sign-in against the bcrypt hashes the cloud sends, with a lock-out shared by both mounts.
#pragma once

#include "server/rest/router.h"

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class PinCheckPool;
class PinRateLimiter;
class StaffDirectory;

struct EmployeesRouteSources {
    std::shared_ptr<StaffDirectory> staff;
    // One for the process, so a lock-out earned under one mount holds under the other.
    std::shared_ptr<PinRateLimiter> pinRateLimiter;
    std::shared_ptr<PinCheckPool> pinChecks;
    // The 14-character secret the cloud puts before a PIN when it computes `pinLookup`. None:
    // candidates are found by their hashes alone.
    std::optional<std::string> pinLookupPrefix;
};

// Paths relative to the mount point.
Router buildEmployeesRouter(EmployeesRouteSources sources);

}  // namespace kelmor
