// Innermost stage: checks a presented bearer token and gives the request its auth context.
// Terminals identify themselves by "X-Device-Id" and may come without a bearer; a bearer that
// is presented must verify. Signing the server out always needs a verified bearer.
#pragma once

#include "server/auth/token_storage.h"
#include "server/rest/middleware/middleware.h"

#include <functional>
#include <memory>
#include <string>

namespace kelmor {

// Whether a presented (non-empty) bearer token is accepted.
using BearerVerifier = std::function<QCoro::Task<bool>(std::string token)>;

struct AuthOptions {
    std::function<std::string()> branchId;                        // configured branch, "" if none
    std::function<std::shared_ptr<TokenStorage>()> tokenStorage;  // the server's own token store
    // Defaults to comparing with the server's own stored cloud access token.
    BearerVerifier verify;
};

Middleware authMiddleware(AuthOptions options);

// The paths served without any auth check.
bool isOpenPath(const std::string& path);

// Accepts exactly the access token the token storage holds (compared in constant time);
// nothing while the server holds none.
BearerVerifier storedTokenVerifier(std::function<std::shared_ptr<TokenStorage>()> tokenStorage);

}  // namespace kelmor
