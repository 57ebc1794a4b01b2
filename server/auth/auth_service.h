// The server's cloud sign-in as the LAN routes and the configuration controller reach it: sign
// in, refresh the tokens, sign out, and the signed-in profile. CloudAuthService is the one that
// talks to the cloud.
#pragma once

#include "api_client/src/models/profile_dto.h"

#include <QCoroTask>

#include <optional>
#include <string>

namespace kelmor {

// Whether the server holds a cloud session, and the e-mail of its account when that is known.
struct HeldSession {
    bool held = false;
    std::optional<std::string> email;
};

class AuthService {
public:
    virtual ~AuthService() = default;
    // Signs the server in; raises an error whose text describes the failure.
    virtual QCoro::Task<void> login(std::string email, std::string password) = 0;
    // Whether the tokens were refreshed; never raises.
    virtual QCoro::Task<bool> refresh() = 0;
    // Best-effort sign-out, then the tokens are gone.
    virtual QCoro::Task<void> logout() = 0;
    // The signed-in user's profile; none while signed out or while it is not known yet. A
    // profile kept from an earlier session stays known (the receipts' identity, the tax switch)
    // while no tokens are stored: see signedIn.
    virtual std::optional<ProfileDto> profile() const { return std::nullopt; }
    // Someone is signed in: a profile is known and the tokens that reach the cloud are stored.
    virtual bool signedIn() const { return profile().has_value(); }
    // The session held now: tokens are stored. Never raises: a store that cannot be read
    // counts as a session held, with no account known.
    virtual QCoro::Task<HeldSession> heldSession() { co_return HeldSession{}; }
};

}  // namespace kelmor
