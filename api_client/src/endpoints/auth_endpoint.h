// Sign-in, token refresh and sign-out of the branch server's cloud account.
#pragma once

#include "api_client/src/models/token_response.h"

#include <QCoroTask>

#include <memory>
#include <string>

namespace kelmor {

class CloudClient;

class AuthEndpoint {
public:
    // `deviceSession` asks the cloud for a long-lived session of a device; always true here.
    explicit AuthEndpoint(std::shared_ptr<CloudClient> client,
                          std::string basePath = "/api/v1/pos/auth", bool deviceSession = true);

    // AuthException for every answer below 500 but a 200 with a body ("Login failed: " + the
    // reason phrase); DecodingError for a 200 whose tokens do not read.
    QCoro::Task<TokenResponse> login(std::string email, std::string password) const;
    // Likewise, "Refresh failed: ".
    QCoro::Task<TokenResponse> refresh(std::string refreshToken) const;
    // Any answer below 500 counts as done and is not read.
    QCoro::Task<void> logout(std::string refreshToken) const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
    bool deviceSession_;
};

}  // namespace kelmor
