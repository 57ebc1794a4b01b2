// POST "/login", "/refresh" and "/logout", mounted at "/api/v1/pos/auth" and "/api/v1/kds/auth":
// a terminal signs the whole server in to the cloud, refreshes that session or ends it, through
// the shell's AuthService. Sign-in attempts are limited per TCP peer, so a device on the LAN
// cannot guess the operator's cloud password at full speed.
#pragma once

#include "server/rest/router.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace kelmor {

class AuthService;
class RateLimiter;

struct AuthRouteSources {
    // The shell's sign-in, built on first use; its build error fails the request.
    std::function<QCoro::Task<std::shared_ptr<AuthService>>()> authService;
    // Sign-in attempts per TCP peer; one for the process, shared by both mounts.
    std::shared_ptr<RateLimiter> loginLimiter;
    // Awaited after a sign-in, before the answer: what follows the session (the fiscal routes'
    // switch, the window) takes it up at once. May be empty.
    std::function<QCoro::Task<void>()> signedIn;
};

// Paths relative to the mount point.
Router buildAuthRouter(AuthRouteSources sources);

// The sign-in limit: a burst of 5 attempts per peer, then one every 12 seconds.
std::shared_ptr<RateLimiter> makeLoginRateLimiter();

}  // namespace kelmor
