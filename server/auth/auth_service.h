// The server's cloud sign-in as the LAN routes reach it: sign in, refresh the tokens, sign out.
// The application shell provides the one that talks to the cloud.
#pragma once

#include <QCoroTask>

#include <string>

namespace kelmor {

class AuthService {
public:
    virtual ~AuthService() = default;
    // Signs the server in; raises an error whose text describes the failure.
    virtual QCoro::Task<void> login(std::string email, std::string password) = 0;
    // Whether the tokens were refreshed; never raises.
    virtual QCoro::Task<bool> refresh() = 0;
    // Best-effort sign-out, then the tokens are gone.
    virtual QCoro::Task<void> logout() = 0;
};

}  // namespace kelmor
