// The server's cloud session: signs the server in with the operator's e-mail and password, keeps
// the tokens fresh on a timer and on demand (one refresh at a time), restores the session and
// the signed-in profile at start from the secure storage and the profile cache, publishes the
// profile, and signs out. Runs on the event loop; no token or password reaches a log line.
#pragma once

#include "api_client/src/models/profile_dto.h"
#include "core/utils/clock.h"
#include "core/utils/timer_source.h"
#include "server/auth/auth_service.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class AsyncLatch;
class AuthEndpoint;
class CloudClient;
class ProfileCache;
class ProfileEndpoint;
class SecureTokenStorage;

struct CloudAuthServiceDeps {
    std::shared_ptr<SecureTokenStorage> tokens;
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<ProfileCache> profileCache;
    const Clock* clock = &systemClock();
    const TimerSource* timers = &qtTimers();
};

// Made with std::make_shared: cloud calls and timers keep the service alive while they run.
class CloudAuthService final : public QObject,
                               public AuthService,
                               public std::enable_shared_from_this<CloudAuthService> {
    Q_OBJECT
public:
    // The refresh runs this long before the access token expires, and never sooner than
    // kLeastRefreshDelay from when it is scheduled.
    static constexpr std::chrono::seconds kRefreshLead{60};
    static constexpr std::chrono::seconds kLeastRefreshDelay{30};

    explicit CloudAuthService(CloudAuthServiceDeps deps);
    ~CloudAuthService() override;

    // Restores the session at build time: the cached profile is published at once; when tokens
    // are stored, the refresh is scheduled (or run, for an expired token) and the profile is
    // fetched again, waited for only when no cached profile was published.
    QCoro::Task<void> init();

    // Raises the failing step's error: AuthException for a refused sign-in, the client's error
    // when the cloud cannot be reached. A failure after the tokens were stored leaves them.
    QCoro::Task<void> login(std::string email, std::string password) override;
    // True when fresh tokens are stored. Concurrent callers share the one refresh in flight and
    // answer whether a token is stored once it has ended. A refusal (400 or 401) signs out
    // locally; any other failure keeps the session. Schedules the next refresh on success only.
    QCoro::Task<bool> refresh() override;
    // Tells the cloud when a refresh token is stored (its failure is only logged), then clears
    // the tokens and the cached profile and publishes none.
    QCoro::Task<void> logout() override;
    // Fetches the profile again and publishes it when it changed; never fails.
    QCoro::Task<void> refreshProfile();
    // The cloud refused the session even with refreshed tokens (the client has cleared them):
    // forgets the cached profile, publishes none and stops the refresh timer, so the operator
    // is asked to sign in again. Never fails.
    QCoro::Task<void> endRefusedSession();

    std::optional<ProfileDto> profile() const override { return profile_; }
    bool signedIn() const override { return profile_.has_value() && tokensStored_; }
    QCoro::Task<HeldSession> heldSession() override;
    // Cancels the refresh timer; later publications are dropped.
    void dispose();

signals:
    // Every publication: the new profile, or none after a sign-out or a refused refresh. Also
    // when tokens come or go under the same profile; signedIn() tells which.
    void profileChanges(const std::optional<kelmor::ProfileDto>& profile);

private:
    AuthEndpoint authEndpoint() const;
    ProfileEndpoint profileEndpoint() const;
    void setProfile(std::optional<ProfileDto> profile);
    void scheduleRefresh(DateTime expiry);
    QCoro::Task<bool> refreshNow();
    QCoro::Task<void> signOutLocally();
    QCoro::Task<void> forgetCachedProfile();
    QCoro::Task<void> syncSessionFromCloud(bool expired);
    static QCoro::Task<void> syncInBackground(std::shared_ptr<CloudAuthService> self, bool expired);
    static QCoro::Task<void> refreshFromTimer(std::shared_ptr<CloudAuthService> self);

    std::shared_ptr<SecureTokenStorage> tokens_;
    std::shared_ptr<CloudClient> client_;
    std::shared_ptr<ProfileCache> profileCache_;
    const Clock& clock_;
    const TimerSource& timers_;
    std::optional<ProfileDto> profile_;
    // Whether tokens are stored, as this service last stored, cleared or read them.
    bool tokensStored_ = false;
    std::unique_ptr<TimerHandle> refreshTimer_;
    // Opened when the refresh in flight ends; none while no refresh runs.
    std::shared_ptr<AsyncLatch> refreshing_;
    // Advanced by every sign-in and sign-out, so that a call of an ended session that
    // answers late changes nothing.
    std::uint64_t session_ = 0;
    bool disposed_ = false;
};

}  // namespace kelmor
