/*
 * Keeps a cloud session going with stored tokens, a cached profile and one refresh timer. init
 * restores what an earlier run left, login and refresh store new tokens and arm the timer, while
 * logout, endRefusedSession and a refused refresh meet in signOutLocally. These coroutines
 * interleave at their awaits, so a profile fetch or token refresh copies session_ before asking
 * the cloud and drops the answer if the number has changed. A handler cannot await, so failures
 * are carried out of catch blocks and handled afterwards. The object must already be owned by a
 * shared_ptr, as the coroutines call shared_from_this.
 */
#include "server/auth/cloud_auth_service.h"

#include "api_client/src/endpoints/auth_endpoint.h"
#include "api_client/src/endpoints/auth_exception.h"
#include "api_client/src/endpoints/cloud_call_failed.h"
#include "api_client/src/endpoints/profile_endpoint.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "server/auth/secure_token_storage.h"
#include "server/core/async_latch.h"
#include "server/core/services/profile_cache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

namespace kelmor {

namespace {
const Logger kCloudAuthServiceLog{"auth_service"};

// The status with which the cloud refused a sign-in call (an AuthException), 0 for any other
// failure. Decided by the error's type and status, never by its text.
int authRefusalStatus(const std::exception_ptr& error) {
    // Throwing the stored error again is how its type is recovered from the exception_ptr. The
    // pointer must not be null; the caller passes one filled in a catch block.
    try {
        std::rethrow_exception(error);
    } catch (const AuthException& e) {
        return e.statusCode();
    } catch (...) {
        return 0;
    }
}

// The status of a cloud read answered with a status the endpoint refuses, 0 otherwise.
int callFailedStatus(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudCallFailed& e) {
        return e.statusCode();
    } catch (...) {
        return 0;
    }
}

std::string textOf(const std::exception_ptr& error) {
    try {
        // currentExceptionText describes the exception being handled, so the stored one has to be
        // thrown and caught again first.
        std::rethrow_exception(error);
    } catch (...) {
        return currentExceptionText();
    }
}
}  // namespace

// clock and timers are kept as references, so both pointers must be non-null and what they point
// to must outlive the service.
CloudAuthService::CloudAuthService(CloudAuthServiceDeps deps)
    : tokens_(std::move(deps.tokens)), client_(std::move(deps.client)),
      profileCache_(std::move(deps.profileCache)), clock_(*deps.clock), timers_(*deps.timers) {}

CloudAuthService::~CloudAuthService() = default;

// Builds a fresh endpoint on the shared client for each call. Callers await within the same full
// expression, which keeps the temporary endpoint alive until the answer is there.
AuthEndpoint CloudAuthService::authEndpoint() const {
    return AuthEndpoint(client_, "/api/v1/pos/auth", true);
}

ProfileEndpoint CloudAuthService::profileEndpoint() const {
    return ProfileEndpoint(client_, "/api/v1/pos");
}

// Publishes even when the value is unchanged; refreshProfile does its own comparison first. After
// dispose the profile is still stored, but no signal goes out.
void CloudAuthService::setProfile(std::optional<ProfileDto> profile) {
    profile_ = std::move(profile);
    if (!disposed_) emit profileChanges(profile_);
}

// The flag does more than silence the signal: a refresh still in flight may succeed later and call
// scheduleRefresh, which then arms nothing.
void CloudAuthService::dispose() {
    disposed_ = true;
    refreshTimer_.reset();
}

// Replaces any earlier timer, so at most one is pending. A token valid for 3600 s is refreshed
// after 3540 s; one valid for 45 s would give -15 s and is raised to the least delay of 30 s,
// which also keeps short-lived tokens from causing a tight loop.
void CloudAuthService::scheduleRefresh(DateTime expiry) {
    refreshTimer_.reset();
    if (disposed_) return;
    using std::chrono::milliseconds;
    const milliseconds untilExpiry((expiry.micros - clock_.now().micros) / 1000);
    const milliseconds delay =
        std::max<milliseconds>(untilExpiry - kRefreshLead, kLeastRefreshDelay);
    // A weak pointer, because the service owns the timer handle: a shared one in the callback
    // would keep the service alive for as long as the timer is pending.
    std::weak_ptr<CloudAuthService> weak = weak_from_this();
    refreshTimer_ = timers_.singleShot(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Spent: when this refresh fails, no timer is left.
        self->refreshTimer_.reset();
        refreshFromTimer(std::move(self));
    });
}

// Static and given the shared_ptr by value, so the coroutine frame itself owns the service until
// the refresh ends. Nobody awaits this task, so an error has to be logged here or it would go
// unseen.
QCoro::Task<void> CloudAuthService::refreshFromTimer(std::shared_ptr<CloudAuthService> self) {
    try {
        co_await self->refresh();
    } catch (...) {
        kCloudAuthServiceLog.severe("scheduled token refresh failed", currentExceptionText());
    }
}

QCoro::Task<void> CloudAuthService::init() {
    assertOnEventLoop();
    auto self = shared_from_this();
    bool published = false;
    std::optional<std::string> decodeFailure;
    // A cached profile without tokens (a machine restored without its secure storage) keeps the
    // branch's identity, but nobody is signed in: nothing can reach the cloud.
    QCoro::Task<bool> asking = tokens_->sessionHeld();
    // Set before the cached profile is published, since signedIn() reads it and a listener may ask
    // as soon as profileChanges arrives.
    tokensStored_ = co_await std::move(asking);
    if (const std::optional<OrderedJson> cached = profileCache_->readProfile()) {
        try {
            ProfileDto profile = ProfileDto::fromJson(*cached);
            const std::string name = profile.fullName;
            setProfile(std::move(profile));
            published = true;
            kCloudAuthServiceLog.info("Profile rehydrated from cache: " + name);
            if (!tokensStored_) {
                kCloudAuthServiceLog.info("No cloud session is stored: not signed in until the "
                                          "operator signs in again");
            }
        } catch (const std::exception& e) {
            // Leaves published false, so the unreadable cache entry is deleted below and, with an
            // expiry stored, init waits for the profile from the cloud.
            decodeFailure = e.what();
        }
    }
    if (decodeFailure) {
        kCloudAuthServiceLog.warning("Cached profile decode failed: " + *decodeFailure,
                                     *decodeFailure);
        co_await forgetCachedProfile();
    }

    const std::optional<DateTime> expiry = co_await tokens_->readAccessExpiry();
    // Without a stored expiry there is no timer to arm and no cloud call to make; a cached profile
    // published above remains.
    if (!expiry) co_return;
    const bool expired = clock_.now().isAfter(*expiry);
    // An expired token gets no timer here: syncSessionFromCloud refreshes it at once, and a
    // successful refresh arms the next timer itself.
    if (!expired) scheduleRefresh(*expiry);
    if (published) {
        // With a profile already published the start need not wait for the network. The task is
        // not awaited, and the self passed along keeps the service alive while it runs.
        syncInBackground(self, expired);
    } else {
        co_await syncSessionFromCloud(expired);
    }
}

QCoro::Task<void> CloudAuthService::syncInBackground(std::shared_ptr<CloudAuthService> self,
                                                     bool expired) {
    try {
        co_await self->syncSessionFromCloud(expired);
    } catch (...) {
        kCloudAuthServiceLog.warning("Could not refresh profile during init: " +
                                     currentExceptionText());
    }
}

QCoro::Task<void> CloudAuthService::syncSessionFromCloud(bool expired) {
    if (expired) {
        kCloudAuthServiceLog.info("Stored token expired — attempting refresh");
        // Without a usable token the fetch is pointless. Whether the session ends is decided
        // inside refresh, by the kind of failure.
        if (!co_await refresh()) co_return;
    }
    const std::uint64_t session = session_;
    std::exception_ptr failure;
    try {
        ProfileDto profile = co_await profileEndpoint().me();
        // Signed out or in again meanwhile: this profile belongs to a session that is over.
        if (session != session_) co_return;
        // Taken before the profile is moved away. Publishing comes before the cache write, so a
        // failing write still leaves the new profile in use.
        OrderedJson json = profile.toJson();
        setProfile(std::move(profile));
        co_await profileCache_->writeProfile(json);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    kCloudAuthServiceLog.warning("Could not refresh profile during init: " + textOf(failure));
    // Tokens are dropped only when the cloud answered 401, no profile is known and the session is
    // still the one asked for. With a cached profile the same 401 is merely logged, and other
    // failures, such as a lost connection, yield status 0 and keep the tokens.
    if (callFailedStatus(failure) == 401 && !profile_ && session == session_) {
        kCloudAuthServiceLog.warning(
            "me() rejected with 401 and no cached profile; clearing tokens to force "
            "re-login");
        // Advanced before the first await below, so answers still under way for this session are
        // discarded when they arrive.
        ++session_;
        tokensStored_ = false;
        co_await tokens_->clear();
        co_await forgetCachedProfile();
    }
}

// Logs a failed deletion and carries on, unlike signOutLocally, which passes the same failure to
// its caller.
QCoro::Task<void> CloudAuthService::forgetCachedProfile() {
    try {
        co_await profileCache_->clearProfile();
    } catch (const std::exception& e) {
        kCloudAuthServiceLog.warning(std::string("deleting the cached profile failed: ") + e.what(),
                                     e.what());
    }
}

QCoro::Task<void> CloudAuthService::login(std::string email, std::string password) {
    assertOnEventLoop();
    auto self = shared_from_this();
    const TokenResponse tokens =
        co_await authEndpoint().login(std::move(email), std::move(password));
    // Whatever an older session still has in flight must not overwrite this one.
    const std::uint64_t session = ++session_;
    // expiresIn counts seconds from the answer, so the expiry is reckoned on the local clock, the
    // same clock scheduleRefresh and init compare it with.
    const DateTime expiry = clock_.now().addSeconds(tokens.expiresIn);
    co_await tokens_->writeTokens(tokens.accessToken, tokens.refreshToken, expiry);
    tokensStored_ = true;
    scheduleRefresh(expiry);
    // If this fetch fails the error reaches the caller, but the tokens are stored and the timer is
    // armed, so the session itself goes on.
    ProfileDto profile = co_await profileEndpoint().me();
    if (session != session_) co_return;
    const OrderedJson json = profile.toJson();
    const std::string signedIn = "Logged in as " + profile.fullName + " (" + profile.role + ")";
    setProfile(std::move(profile));
    co_await profileCache_->writeProfile(json);
    kCloudAuthServiceLog.info(signedIn);
}

QCoro::Task<bool> CloudAuthService::refresh() {
    assertOnEventLoop();
    auto self = shared_from_this();
    if (refreshing_) {
        // The waiter learns only whether a token is stored once that refresh has ended: none
        // after a refusal, the old or the new one otherwise.
        const std::shared_ptr<AsyncLatch> running = refreshing_;
        co_await running->wait();
        const std::optional<std::string> token = co_await tokens_->readAccessToken();
        co_return token && !token->empty();
    }
    const auto running = std::make_shared<AsyncLatch>();
    // Set before the first await, so a second caller arriving while this refresh is suspended
    // finds the latch and does not send the same refresh token again.
    refreshing_ = running;
    bool refreshed = false;
    std::exception_ptr failure;
    try {
        refreshed = co_await refreshNow();
    } catch (...) {
        // Held back so that the latch is opened on failure too; otherwise the waiters would never
        // resume.
        failure = std::current_exception();
    }
    // Cleared before the latch opens: a resumed waiter that calls refresh again must start a new
    // one, not find the finished latch. The local running keeps the latch alive for open.
    refreshing_.reset();
    running->open();
    if (failure) {
        kCloudAuthServiceLog.severe("token refresh failed", textOf(failure));
        co_return false;
    }
    co_return refreshed;
}

// Called by refresh alone, which sees to it that one runs at a time. An error from reading the
// refresh token is outside the try below, so it ends up in refresh, which logs it and answers
// false.
QCoro::Task<bool> CloudAuthService::refreshNow() {
    const std::optional<std::string> refreshToken = co_await tokens_->readRefreshToken();
    if (!refreshToken || refreshToken->empty()) {
        kCloudAuthServiceLog.warning("No refresh token — cannot refresh");
        co_return false;
    }
    const std::uint64_t session = session_;
    std::exception_ptr failure;
    try {
        const TokenResponse tokens = co_await authEndpoint().refresh(*refreshToken);
        // Signed out (or in anew) while the cloud answered: storing these tokens would bring
        // back a session that was ended.
        if (session != session_) co_return false;
        const DateTime expiry = clock_.now().addSeconds(tokens.expiresIn);
        co_await tokens_->writeTokens(tokens.accessToken, tokens.refreshToken, expiry);
        tokensStored_ = true;
        scheduleRefresh(expiry);
        kCloudAuthServiceLog.info("Token refreshed; new expiry " + expiry.toString());
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    const std::string error = textOf(failure);
    kCloudAuthServiceLog.severe("Refresh failed: " + error, error);
    // The cloud refused the refresh token itself: the session is over. Anything else (another
    // status, no connection, the storage) may pass, so the session is kept.
    const int status = authRefusalStatus(failure);
    // A 401 ends the session; a 503 or a lost connection, which gives 0, does not. The session
    // comparison stops a late refusal of an old token from signing out an account that has signed
    // in since.
    if ((status == 400 || status == 401) && session == session_) co_await signOutLocally();
    co_return false;
}

// The session number and flag change before the first await, so other coroutines see the session
// as over while the storage is still being cleared. If clearing the tokens throws, the profile
// stays published. The refresh timer is not touched; logout and endRefusedSession cancel it
// themselves.
QCoro::Task<void> CloudAuthService::signOutLocally() {
    ++session_;
    tokensStored_ = false;
    co_await tokens_->clear();
    std::exception_ptr cacheFailure;
    try {
        co_await profileCache_->clearProfile();
    } catch (...) {
        // Kept until the profile has been withdrawn, so that a failing cache cannot leave the user
        // shown as signed in now.
        cacheFailure = std::current_exception();
    }
    setProfile(std::nullopt);
    // A cached profile left behind would be shown as signed in at the next start.
    if (cacheFailure) std::rethrow_exception(cacheFailure);
}

QCoro::Task<void> CloudAuthService::logout() {
    assertOnEventLoop();
    auto self = shared_from_this();
    // With no stored refresh token the cloud is not told, and the local sign-out still runs.
    if (const std::optional<std::string> refreshToken = co_await tokens_->readRefreshToken()) {
        std::optional<std::string> failure;
        try {
            co_await authEndpoint().logout(*refreshToken);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure)
            kCloudAuthServiceLog.warning(
                "Logout call failed (clearing locally anyway): " + *failure, *failure);
    }
    std::exception_ptr failure;
    try {
        co_await signOutLocally();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled after the awaits, which also catches a timer armed by a refresh that finished
    // during the logout call, and before the error is passed on, so it stops even when clearing
    // failed.
    refreshTimer_.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<HeldSession> CloudAuthService::heldSession() {
    assertOnEventLoop();
    auto self = shared_from_this();
    HeldSession held;
    try {
        const std::optional<std::string> refreshToken = co_await tokens_->readRefreshToken();
        // The refresh token decides, not the access token: an expired access token can be renewed,
        // so the session still counts as held. An empty token counts as none.
        held.held = refreshToken && !refreshToken->empty();
    } catch (...) {
        kCloudAuthServiceLog.warning("reading the stored session failed: " +
                                     currentExceptionText());
        held.held = true;
    }
    // A profile may be known while no tokens are stored, so its e-mail is given only together with
    // a held session.
    if (held.held && profile_) held.email = profile_->email;
    co_return held;
}

QCoro::Task<void> CloudAuthService::endRefusedSession() {
    assertOnEventLoop();
    auto self = shared_from_this();
    // Stopped before the first await, so the timer cannot fire while the session is being taken
    // down.
    refreshTimer_.reset();
    try {
        QCoro::Task<void> signingOut = signOutLocally();
        co_await std::move(signingOut);
    } catch (...) {
        kCloudAuthServiceLog.warning("ending the refused cloud session failed",
                                     currentExceptionText());
    }
}

QCoro::Task<void> CloudAuthService::refreshProfile() {
    assertOnEventLoop();
    auto self = shared_from_this();
    try {
        const std::optional<std::string> token = co_await tokens_->readAccessToken();
        if (!token || token->empty()) co_return;
        const std::uint64_t session = session_;
        ProfileDto profile = co_await profileEndpoint().me();
        // An equal profile is neither published nor written to the cache again. The session check
        // comes from the await above, during which a sign-out may have happened.
        if (session != session_ || (profile_ && *profile_ == profile)) co_return;
        const OrderedJson json = profile.toJson();
        const std::string organization = profile.organizationName.value_or("");
        setProfile(std::move(profile));
        co_await profileCache_->writeProfile(json);
        kCloudAuthServiceLog.info("Profile refreshed (organization=" + organization + ")");
    } catch (const std::exception& e) {
        // A failed fetch leaves the known profile as it was. If the cache write failed instead,
        // the new profile has already been published and stays.
        kCloudAuthServiceLog.fine(std::string("Profile refresh skipped: ") + e.what());
    }
}

}  // namespace kelmor
