// The cloud session against a fake cloud on loopback, through a real cloud client whose refresh
// goes back to the service as the shell wires it, over an in-memory secure storage and
// preferences store: sign-in, single-flight refresh and its failures, the scheduling on a fixed
// clock, the start-up from the cache, sign-out, and no secret in any log line.
#include "server/auth/cloud_auth_service.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/auth_exception.h"
#include "api_client/tests/cloud_client_fixture.h"
#include "platform/in_memory_preferences.h"
#include "platform/in_memory_secure_storage.h"
#include "server/auth/secure_token_storage.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/profile_cache.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/fake_timers.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

using namespace kelmor;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::runTask;

namespace {

// The endpoints the tests script on the fake cloud and count requests to.
constexpr const char* kLoginPath = "/api/v1/pos/auth/login";
constexpr const char* kRefreshPath = "/api/v1/pos/auth/refresh";
constexpr const char* kLogoutPath = "/api/v1/pos/auth/logout";
constexpr const char* kMePath = "/api/v1/pos/me";

// `organization` is the one field that varies, which is enough to make a changed profile. It is
// pasted into the text unescaped, so it must not contain quotes or backslashes.
std::string profileJson(const std::string& organization = "Kelmor Cafe") {
    return R"({"id":"u-1","keycloakUserId":"kc-1","fullName":"Aziza Karimova",)"
           R"("email":"aziza@kelmor.uz","phone":null,"role":"ADMIN",)"
           R"("roleDisplayName":"Administrator","roleName":"admin","tenantId":"t-1",)"
           R"("organizationName":")" +
           organization + R"(","branchId":null,"taxIntegrationEnabled":true})";
}

// `expiresIn` is a lifetime in seconds from the moment of the answer, not a point in time. The
// service derives both the stored expiry and the delay of the next refresh from it.
std::string tokensJson(const std::string& access, const std::string& refresh,
                       std::int64_t expiresIn = 3600) {
    return R"({"accessToken":")" + access + R"(","refreshToken":")" + refresh +
           R"(","expiresIn":)" + std::to_string(expiresIn) + "}";
}

// One cloud session as the shell builds it, over stores that a test can look into.
struct Session {
    test::FakeCloud cloud;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<SecureTokenStorage> tokens = std::make_shared<SecureTokenStorage>(secure);
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<ProfileCache> cache = std::make_shared<ProfileCache>(prefs);
    // The service gets plain pointers to `timers` and `clock`. Both are declared before it and so
    // are destroyed after it; keep that order.
    test::FakeTimers timers;
    // Starts at the real time, so expiries written with the machine's clock still make sense
    // beside it.
    test::FixedClock clock{DateTime::now()};
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<CloudAuthService> service;
    std::vector<std::optional<ProfileDto>> published;

    // `baseUrl` empty: the fake cloud. `clockFixed` false: the machine's clock for the service.
    explicit Session(std::string baseUrl = {}, std::chrono::milliseconds timeout = 2000ms,
                     bool clockFixed = false) {
        CloudClientSettings s;
        s.http.baseUrl = baseUrl.empty() ? cloud.baseUrl() : baseUrl;
        s.http.connectTimeout = s.http.sendTimeout = s.http.receiveTimeout = timeout;
        // Keeps the tests that run through the retries short.
        s.retry.baseDelay = 10ms;
        // The client needs the service for its refresh and the service needs the client. The
        // lambda breaks the circle by reading `service` only when it is called, so no request may
        // be sent before the constructor ends. It also captures `this`, so a Session must stay
        // where it was built.
        client = std::make_shared<CloudClient>(
            std::move(s), tokens, [this] { return service->refresh(); },
            [] { return std::string("branch-1"); });
        CloudAuthServiceDeps deps;
        deps.tokens = tokens;
        deps.client = client;
        deps.profileCache = cache;
        // Only the service gets the fixed clock. storeTokens() goes on using the machine's, so a
        // test that needs an exact delay must write its expiry from `clock`.
        deps.clock = clockFixed ? static_cast<const Clock*>(&clock) : &systemClock();
        // These timers fire only when a test calls FakeTimers::fire(), so no scheduled refresh can
        // break into a test by itself.
        deps.timers = &timers;
        service = std::make_shared<CloudAuthService>(std::move(deps));
        // Connected without a context object, so the lambda runs directly inside the emission and
        // `published` is up to date as soon as the service has emitted.
        QObject::connect(service.get(), &CloudAuthService::profileChanges,
                         [this](const std::optional<ProfileDto>& p) { published.push_back(p); });
    }

    // Writes past the service, so no timer is set until a later init() or refresh(). A negative
    // `secondsLeft` makes a token that has already expired.
    void storeTokens(const std::string& access, const std::string& refresh,
                     std::int64_t secondsLeft) {
        runTask(tokens->writeTokens(access, refresh, DateTime::now().addSeconds(secondsLeft)));
    }
    void cacheProfile(const std::string& json = profileJson()) {
        runTask(cache->writeProfile(OrderedJson::parse(json)));
    }
    bool hasKey(const char* key) const { return secure->items().count(key) != 0; }
    // All three keys must be gone. A refresh token left behind would let a later start renew a
    // session that was meant to be over.
    bool signedOutInStorage() const {
        return !hasKey(token_keys::kAccessToken) && !hasKey(token_keys::kRefreshToken) &&
               !hasKey(token_keys::kAccessExpiry);
    }
    // Reads the secure storage beneath the token storage, so it shows what was really written; ""
    // means there is no access token.
    std::string storedAccess() const {
        const auto it = secure->items().find(token_keys::kAccessToken);
        return it == secure->items().end() ? "" : it->second;
    }
    // Counts what reached the fake cloud, retries included. A session built on a closed port
    // always gives 0 here.
    std::size_t calls(const char* method, const char* path) const {
        return cloud.requestsTo(method, path).size();
    }
    // Only the timers still waiting. `timers.started()` also keeps those that were replaced or
    // have fired, so the tests use that one to show that no new timer was set.
    std::vector<std::chrono::milliseconds> liveTimers() const {
        std::vector<std::chrono::milliseconds> out;
        for (const auto& t : timers.live())
            out.push_back(t->delay);
        return out;
    }
};

// An address where nothing listens, so connecting fails outright instead of running into a
// time-out.
std::string closedBaseUrl() {
    return "http://127.0.0.1:" + std::to_string(test::closedPort());
}

}  // namespace

TEST(CloudAuthService, ConcurrentRefreshesShareOneRequest) {
    struct Case {
        int status;
        bool answer;  // of every caller
    };
    for (const Case& c : {Case{200, true}, Case{401, false}}) {
        SCOPED_TRACE(c.status);
        Session s;
        s.storeTokens("access-1", "refresh-1", 3600);
        // The 200 ms delay keeps the first request open while the other two calls come in; they
        // have to join it instead of sending their own.
        s.cloud.script("POST", kRefreshPath,
                       {FakeAnswer::json(
                            c.status, c.status == 200 ? tokensJson("access-2", "refresh-2") : "{}")
                            .after(200ms)});

        // A QCoro task starts running when it is called, so all three refreshes are under way
        // before the first one is waited for.
        auto first = s.service->refresh();
        auto second = s.service->refresh();
        auto third = s.service->refresh();
        EXPECT_EQ(runTask(std::move(first)), c.answer);
        EXPECT_EQ(runTask(std::move(second)), c.answer);
        EXPECT_EQ(runTask(std::move(third)), c.answer);

        const auto sent = s.cloud.requestsTo("POST", kRefreshPath);
        ASSERT_EQ(sent.size(), 1u);
        // The single request carries the refresh token in its body and, as checked next, no access
        // token in a header.
        EXPECT_EQ(nlohmann::json::parse(sent[0].body),
                  nlohmann::json::parse(R"({"refreshToken":"refresh-1"})"));
        EXPECT_FALSE(sent[0].header("Authorization"));
        // The 401 signs out locally, so the old access token must be gone as well and not only
        // left unreplaced.
        EXPECT_EQ(s.storedAccess(), c.status == 200 ? "access-2" : "");
    }
}

TEST(CloudAuthService, ARefusedRefreshSignsOutLocally) {
    // Both statuses mean that the cloud no longer accepts the refresh token. Other failures keep
    // the session, as the next test shows.
    for (const int status : {400, 401}) {
        SCOPED_TRACE(status);
        Session s;
        s.cacheProfile();
        s.storeTokens("access-1", "refresh-1", 3600);
        runTask(s.service->init());
        ASSERT_TRUE(s.service->profile());
        // Drops the publication of the cached profile by init(), so that what remains is what the
        // sign-out publishes: one empty profile.
        s.published.clear();
        s.cloud.script("POST", kRefreshPath, {FakeAnswer::json(status)});
        test::LogCapture log("auth_service");

        EXPECT_FALSE(runTask(s.service->refresh()));
        EXPECT_TRUE(s.signedOutInStorage());
        EXPECT_EQ(s.cache->readProfile(), std::nullopt);
        EXPECT_EQ(s.service->profile(), std::nullopt);
        EXPECT_EQ(s.published, std::vector<std::optional<ProfileDto>>{std::nullopt});
        EXPECT_EQ(log.messages(LogLevel::Severe, "Refresh failed: ").size(), 1u);
        // What an interceptor's or a timer's refresh finds afterwards.
        EXPECT_FALSE(runTask(s.service->refresh()));
        // Still one: the refresh token is gone, so the second call answers false without asking
        // the cloud.
        EXPECT_EQ(s.calls("POST", kRefreshPath), 1u);
    }
}

TEST(CloudAuthService, ARefreshThatCannotReachTheCloudKeepsTheSessionAndSchedulesNothing) {
    struct Case {
        const char* name;
        bool closedPort;
        FakeAnswer answer;
    };
    // None of these says that the refresh token is invalid. Signing out on them would cost the
    // branch its session because of an outage. The 503 serves every retry, since the last scripted
    // answer repeats.
    for (const Case& c : {Case{"503 on every try", false, FakeAnswer::json(503)},
                          Case{"403", false, FakeAnswer::json(403)},
                          Case{"no connection", true, FakeAnswer::json(200)}}) {
        SCOPED_TRACE(c.name);
        Session s(c.closedPort ? closedBaseUrl() : "");
        s.cacheProfile();
        s.storeTokens("access-1", "refresh-1", 3600);
        s.cloud.script("POST", kRefreshPath, {c.answer});
        runTask(s.service->init());
        // init() has already set a timer for the stored token, so the number of timers started is
        // compared before and after; an empty list cannot be expected.
        const std::size_t timersBefore = s.timers.started().size();

        EXPECT_FALSE(runTask(s.service->refresh()));
        EXPECT_EQ(s.storedAccess(), "access-1");
        EXPECT_TRUE(s.hasKey(token_keys::kRefreshToken));
        EXPECT_TRUE(s.cache->readProfile());
        EXPECT_TRUE(s.service->profile());
        EXPECT_EQ(s.timers.started().size(), timersBefore);  // no new timer
    }
}

TEST(CloudAuthService, ATimerRefreshThatFailsLeavesNoTimer) {
    Session s;
    s.storeTokens("access-1", "refresh-1", 600);
    s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
    s.cloud.script("POST", kRefreshPath, {FakeAnswer::json(503)});
    runTask(s.service->init());
    ASSERT_EQ(s.timers.live().size(), 1u);
    // Starts after init(), so the wait below can only be ended by the refresh that the timer
    // triggers.
    test::LogCapture log("auth_service");

    test::FakeTimers::fire(s.timers.live().front());
    // Firing only starts the refresh. It still has to go through its retries, and the log line
    // marks its end.
    ASSERT_TRUE(test::spinUntil(
        [&] { return !log.messages(LogLevel::Severe, "Refresh failed: ").empty(); }));
    // The fired timer is spent and the failure sets no other, so a cloud that stays down is not
    // asked again and again by timers.
    EXPECT_TRUE(s.liveTimers().empty());
    EXPECT_EQ(s.storedAccess(), "access-1");
}

// The delay is the larger of lifetime minus 60 s and 30 s. A lifetime of 600 gives 540 and 3600
// gives 3540; 80 would give 20 and 0 would give -60, so both are raised to 30. Sign-in, start-up
// and refresh must all follow this rule, hence the three ways through the body.
TEST(CloudAuthService, TheRefreshIsScheduledAMinuteBeforeExpiryAndNeverSoonerThan30Seconds) {
    struct Case {
        const char* how;
        std::int64_t lifetime;  // seconds from the fixed now
        std::chrono::seconds delay;
    };
    for (const Case& c :
         {Case{"login", 600, 540s}, Case{"login", 80, 30s}, Case{"login", 0, 30s},
          Case{"init", 600, 540s}, Case{"init", 80, 30s}, Case{"refresh", 3600, 3540s}}) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.lifetime));
        // With the machine's clock the time spent on requests would eat into the delay, and the
        // exact comparison below would fail.
        Session s({}, 2000ms, true);
        s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
        const std::string answer = tokensJson("access-2", "refresh-2", c.lifetime);
        s.cloud.script("POST", kLoginPath, {FakeAnswer::json(200, answer)});
        s.cloud.script("POST", kRefreshPath, {FakeAnswer::json(200, answer)});
        const std::string how = c.how;
        if (how == "login") {
            runTask(s.service->login("aziza@kelmor.uz", "pa55-word"));
        } else if (how == "init") {
            // Start-up works from a stored expiry and not from a lifetime, so the expiry has to
            // come from the same fixed clock as the service's now.
            runTask(s.tokens->writeTokens("access-1", "refresh-1",
                                          s.clock.now().addSeconds(c.lifetime)));
            runTask(s.service->init());
        } else {
            // The 3600 s stored here do not decide the delay: after a refresh it comes from the
            // lifetime in the answer.
            s.storeTokens("access-1", "refresh-1", 3600);
            EXPECT_TRUE(runTask(s.service->refresh()));
        }
        // The first timer is the one this step set (a near token also makes the client refresh
        // before it fetches the profile, which sets another).
        ASSERT_FALSE(s.timers.started().empty());
        EXPECT_EQ(s.timers.started().front()->delay, c.delay);
        // A new timer has to replace the old one. Two live timers would refresh the same session
        // twice.
        EXPECT_LE(s.timers.live().size(), 1u);
    }
}

TEST(CloudAuthService, TheScheduledRefreshRunsAndSchedulesTheNext) {
    Session s;
    s.storeTokens("access-1", "refresh-1", 600);
    s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
    s.cloud.script("POST", kRefreshPath,
                   {FakeAnswer::json(200, tokensJson("access-2", "refresh-2", 1800))});
    runTask(s.service->init());
    ASSERT_EQ(s.timers.live().size(), 1u);

    // The token had 600 s left and nothing waits for that: firing by hand stands in for the time
    // passing.
    test::FakeTimers::fire(s.timers.live().front());
    ASSERT_TRUE(test::spinUntil([&] { return s.storedAccess() == "access-2"; }));
    EXPECT_EQ(s.calls("POST", kRefreshPath), 1u);
    const auto live = s.liveTimers();
    ASSERT_EQ(live.size(), 1u);
    // 1800 s less the minute gives 1740 s. The service runs on the machine's clock here, so two
    // seconds of drift are allowed.
    EXPECT_NEAR(std::chrono::duration<double>(live[0]).count(), 1740.0, 2.0);
}

TEST(CloudAuthService, StartWithACachedProfilePublishesItAtOnceWhileTheCloudIsDown) {
    Session s({}, 300ms);
    s.cacheProfile();
    s.storeTokens("access-1", "refresh-1", 3600);
    // Never answered, so the fetch can end only through the 300 ms receive time-out and the
    // retries after it; the long wait further down allows for those.
    s.cloud.script("GET", kMePath, {FakeAnswer::hang()});
    test::LogCapture log("auth_service");

    // 200 ms is the most runTask() waits. If init() waited for the profile fetch, it could not end
    // within that.
    runTask(s.service->init(), 200);  // far less than one receive time-out
    ASSERT_TRUE(s.service->profile());
    EXPECT_EQ(s.service->profile()->fullName, "Aziza Karimova");
    EXPECT_EQ(s.published.size(), 1u);
    EXPECT_EQ(log.messages(LogLevel::Info, "Profile rehydrated from cache: Aziza Karimova").size(),
              1u);

    // The profile fetch goes on behind and fails without touching the session.
    ASSERT_TRUE(test::spinUntil(
        [&] {
            return !log.messages(LogLevel::Warning, "Could not refresh profile during init: ")
                        .empty();
        },
        8000));
    // Being unable to fetch the profile says nothing about the tokens, so they and the cached
    // profile stay in use.
    EXPECT_EQ(s.storedAccess(), "access-1");
    EXPECT_TRUE(s.service->profile());
}

TEST(CloudAuthService, StartFetchesTheProfileAndClearsTheTokensOnlyFor401WithoutACache) {
    struct Case {
        bool cached;
        FakeAnswer me;
        bool tokensKept;
        bool profileAfter;
    };
    for (const Case& c : {
             // The only row that loses its tokens. With a cached profile the same 401 keeps them,
             // and 403 or 404 keep them even though there is no profile to show.
             Case{false, FakeAnswer::json(401), false, false},
             Case{true, FakeAnswer::json(401), true, true},
             Case{false, FakeAnswer::json(404), true, false},
             Case{false, FakeAnswer::json(403), true, false},
             Case{false, FakeAnswer::json(200, profileJson()), true, true},
         }) {
        SCOPED_TRACE(std::to_string(c.me.status) + (c.cached ? " cached" : ""));
        Session s;
        if (c.cached) s.cacheProfile();
        s.storeTokens("access-1", "refresh-1", 3600);
        s.cloud.script("GET", kMePath, {c.me});

        runTask(s.service->init());
        // With a cached profile init() returns before the fetch has ended, so the request may
        // arrive later. The short spin after it gives the service time to handle the answer.
        // Should the request never come, the check of `me.size()` below fails.
        test::spinUntil([&] { return s.calls("GET", kMePath) == 1u; });
        test::spinFor(50);
        EXPECT_EQ(!s.signedOutInStorage(), c.tokensKept);
        EXPECT_EQ(s.service->profile().has_value(), c.profileAfter);
        EXPECT_EQ(s.cache->readProfile().has_value(), c.profileAfter);
        const auto me = s.cloud.requestsTo("GET", kMePath);
        ASSERT_EQ(me.size(), 1u);
        EXPECT_EQ(me[0].header("Authorization"), "Bearer access-1");
        // The client is given "branch-1" as its branch, yet the profile request goes out without
        // the header.
        EXPECT_FALSE(me[0].header("X-Branch-Id"));
    }
}

TEST(CloudAuthService, StartWithAnExpiredTokenRefreshesBeforeItFetchesTheProfile) {
    struct Case {
        FakeAnswer refresh;
        std::size_t profileFetches;
    };
    // A renewed token leads to one fetch that carries "access-2". If the refresh fails there is
    // nothing valid to send, so the fetch is left out instead of being tried with the expired
    // token.
    for (const Case& c : {Case{FakeAnswer::json(200, tokensJson("access-2", "refresh-2")), 1},
                          Case{FakeAnswer::json(503), 0}}) {
        SCOPED_TRACE(c.refresh.status);
        Session s;
        // Expired ten seconds ago, so init() has to refresh before anything else.
        s.storeTokens("access-1", "refresh-1", -10);
        s.cloud.script("POST", kRefreshPath, {c.refresh});
        s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});

        runTask(s.service->init());
        EXPECT_EQ(s.calls("GET", kMePath), c.profileFetches);
        if (c.profileFetches) {
            EXPECT_EQ(s.cloud.requestsTo("GET", kMePath)[0].header("Authorization"),
                      "Bearer access-2");
            EXPECT_TRUE(s.service->profile());
        }
    }
}

TEST(CloudAuthService, StartWithoutStoredTokensOnlyRestoresTheCache) {
    for (const bool cached : {false, true}) {
        Session s;
        if (cached) s.cacheProfile();
        runTask(s.service->init());
        // Covers refresh, profile and any other path: without tokens, start-up must not touch the
        // network at all.
        EXPECT_TRUE(s.cloud.requests().empty());
        EXPECT_EQ(s.service->profile().has_value(), cached);
        EXPECT_TRUE(s.timers.started().empty());
        // The cached profile keeps the branch's identity; nothing reaches the cloud, so nobody
        // is signed in (a machine restored without its secure storage).
        EXPECT_FALSE(s.service->signedIn());
    }
}

TEST(CloudAuthService, SignedInFollowsTheStoredTokensUnderTheProfile) {
    Session s;
    s.cacheProfile();
    s.cloud.script("POST", kLoginPath,
                   {FakeAnswer::json(200, tokensJson("access-1", "refresh-1"))});
    s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
    // The sign-in gives a token with an hour left, so this 401 is not used until the explicit
    // refresh() below.
    s.cloud.script("POST", kRefreshPath, {FakeAnswer::json(401)});
    runTask(s.service->init());
    ASSERT_FALSE(s.service->signedIn());

    std::vector<bool> signedInAtEachPublication;
    // Connected after init(), so the publication of the cached profile is not recorded.
    QObject::connect(s.service.get(), &CloudAuthService::profileChanges, s.service.get(),
                     [&](const std::optional<ProfileDto>&) {
                         // Asks at the moment of the signal, because a listener may do the same.
                         // The tokens must therefore be stored before the profile is published on
                         // sign-in, and cleared before the empty one is published at the end.
                         // Otherwise the expected {true, false} would come out differently.
                         signedInAtEachPublication.push_back(s.service->signedIn());
                     });
    runTask(s.service->login("aziza@kelmor.uz", "pw"));
    EXPECT_TRUE(s.service->signedIn());
    EXPECT_FALSE(runTask(s.service->refresh()));  // the cloud ends the session
    EXPECT_FALSE(s.service->signedIn());
    EXPECT_EQ(signedInAtEachPublication, (std::vector<bool>{true, false}));
}

TEST(CloudAuthService, AnUndecodableCachedProfileIsDeleted) {
    Session s;
    // Valid JSON that lacks most of the profile's fields, so the cache can read it and only the
    // decoding into a profile fails.
    s.cacheProfile(R"({"id":"u-1"})");
    test::LogCapture log("auth_service");
    runTask(s.service->init());
    EXPECT_EQ(s.service->profile(), std::nullopt);
    // If it stayed in the cache, each later start would fail on it again.
    EXPECT_EQ(s.cache->readProfile(), std::nullopt);
    EXPECT_EQ(log.messages(LogLevel::Warning, "Cached profile decode failed: ").size(), 1u);
}

TEST(CloudAuthService, SignInStoresTheTokensAndPublishesAndCachesTheProfile) {
    Session s;
    s.cloud.script("POST", kLoginPath,
                   {FakeAnswer::json(200, tokensJson("access-1", "refresh-1", 3600))});
    s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
    test::LogCapture log("auth_service");

    runTask(s.service->login("aziza@kelmor.uz", "pa55-word"));
    const auto login = s.cloud.requestsTo("POST", kLoginPath);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(login[0].body),
              nlohmann::json::parse(
                  R"({"email":"aziza@kelmor.uz","password":"pa55-word","deviceSession":true})"));
    EXPECT_EQ(s.storedAccess(), "access-1");
    // The fetch already carries the new token, so the tokens have to be stored before the profile
    // is asked for.
    EXPECT_EQ(s.cloud.requestsTo("GET", kMePath)[0].header("Authorization"), "Bearer access-1");
    ASSERT_TRUE(s.service->profile());
    EXPECT_EQ(s.published.size(), 1u);
    // The cache keeps the document the cloud sent, not only the fields that the service itself
    // uses.
    EXPECT_EQ(s.cache->readProfile(), OrderedJson::parse(profileJson()));
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"Logged in as Aziza Karimova (ADMIN)"});
}

TEST(CloudAuthService, ARefusedSignInChangesNothing) {
    Session s;
    s.cloud.script("POST", kLoginPath, {FakeAnswer::json(401)});
    try {
        runTask(s.service->login("aziza@kelmor.uz", "wrong"));
        // Reached only if login() returns without throwing.
        ADD_FAILURE() << "no error";
    } catch (const AuthException& e) {
        EXPECT_EQ(e.statusCode(), 401);
        EXPECT_TRUE(e.message().starts_with("Login failed: ")) << e.message();
    }
    EXPECT_TRUE(s.signedOutInStorage());
    EXPECT_TRUE(s.published.empty());
    // A timer left by a refused sign-in would later try to refresh a session that does not exist.
    EXPECT_TRUE(s.timers.started().empty());
    EXPECT_EQ(s.calls("GET", kMePath), 0u);
}

TEST(CloudAuthService, SignOutClearsEverythingWhateverTheCloudSays) {
    struct Case {
        const char* name;
        bool refreshTokenStored;
        bool closedPort;
        std::size_t logoutCalls;
        std::size_t warnings;
    };
    // An unreachable cloud costs one warning and nothing else. Its call count is 0 because the
    // client talks to the closed port and not to the fake cloud. Without a refresh token there is
    // nothing to revoke, so neither a call nor a warning is expected.
    for (const Case& c :
         {Case{"cloud answers", true, false, 1, 0}, Case{"cloud unreachable", true, true, 0, 1},
          Case{"no refresh token", false, false, 0, 0}}) {
        SCOPED_TRACE(c.name);
        Session s(c.closedPort ? closedBaseUrl() : "");
        s.cloud.script("POST", kLogoutPath, {FakeAnswer::json(204, "")});
        s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
        s.cacheProfile();
        if (c.refreshTokenStored) s.storeTokens("access-1", "refresh-1", 600);
        runTask(s.service->init());
        // A fetch still running could publish a profile after the sign-out or add its own warning
        // to the log captured below.
        test::spinFor(300);  // the profile fetch behind the start ends
        ASSERT_TRUE(s.service->profile());
        test::LogCapture log("auth_service");

        runTask(s.service->logout());
        EXPECT_EQ(s.calls("POST", kLogoutPath), c.logoutCalls);
        if (c.logoutCalls) {
            EXPECT_EQ(nlohmann::json::parse(s.cloud.requestsTo("POST", kLogoutPath)[0].body),
                      nlohmann::json::parse(R"({"refreshToken":"refresh-1"})"));
        }
        EXPECT_EQ(log.messages(LogLevel::Warning, "Logout call failed (clearing locally anyway): ")
                      .size(),
                  c.warnings);
        EXPECT_TRUE(s.signedOutInStorage());
        EXPECT_EQ(s.cache->readProfile(), std::nullopt);
        EXPECT_EQ(s.service->profile(), std::nullopt);
        // The empty profile must be the last publication, so listeners end up with nobody signed
        // in.
        EXPECT_EQ(s.published.back(), std::nullopt);
        // init() set a timer for the 600 s token. Left alive after the sign-out, it would start a
        // refresh without a session.
        EXPECT_TRUE(s.timers.live().empty());
    }
}

TEST(CloudAuthService, ARefreshAnsweredAfterSignOutDoesNotBringTheSessionBack) {
    Session s;
    s.storeTokens("access-1", "refresh-1", 3600);
    // The answer is a success that comes 300 ms late, so that the sign-out can overtake it.
    s.cloud.script("POST", kRefreshPath,
                   {FakeAnswer::json(200, tokensJson("access-2", "refresh-2")).after(300ms)});
    s.cloud.script("POST", kLogoutPath, {FakeAnswer::json(204, "")});

    auto refresh = s.service->refresh();
    // The sign-out must come after the request has gone out. Earlier, it would only take the
    // refresh token away, and the race would not be tested.
    ASSERT_TRUE(test::spinUntil([&] { return s.calls("POST", kRefreshPath) == 1u; }));
    runTask(s.service->logout());

    // The cloud did renew the tokens, but the caller gets false because the session they belonged
    // to has ended.
    EXPECT_FALSE(runTask(std::move(refresh)));
    EXPECT_TRUE(s.signedOutInStorage());
    // Reads through the token storage as well as the secure storage beneath it, so a copy held in
    // either place would show.
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), std::nullopt);
    // A timer set from the late answer would bring the session back by another way.
    EXPECT_TRUE(s.timers.live().empty());
}

TEST(CloudAuthService, ProfileRefreshPublishesOnlyAChange) {
    Session s;
    s.storeTokens("access-1", "refresh-1", 3600);
    s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
    runTask(s.service->init());
    ASSERT_EQ(s.published.size(), 1u);
    // A marker text for the same profile: an unchanged profile must not be written again.
    const std::string marker = " " + profileJson();
    // The leading blank changes the text but not the profile it parses to. Had the service written
    // the cache again, the blank would be lost and the comparison below would fail.
    runTask(s.prefs->setString(config_keys::kCacheProfile, marker));

    {
        // Lives only in this block, so its empty list speaks for the unchanged profile alone and
        // the capture further down starts fresh.
        test::LogCapture log("auth_service");
        runTask(s.service->refreshProfile());
        EXPECT_EQ(s.published.size(), 1u);
        EXPECT_EQ(s.prefs->getString(config_keys::kCacheProfile), marker);
        EXPECT_TRUE(log.messages(LogLevel::Info).empty());
    }
    // Replaces the earlier script; the organization's name is the only difference, and that must
    // be enough to count as a change.
    s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson("Kelmor Bistro"))});
    test::LogCapture log("auth_service");
    runTask(s.service->refreshProfile());
    ASSERT_EQ(s.published.size(), 2u);
    EXPECT_EQ(s.service->profile()->organizationName, "Kelmor Bistro");
    EXPECT_EQ((*s.cache->readProfile())["organizationName"], "Kelmor Bistro");
    EXPECT_EQ(log.messages(LogLevel::Info),
              std::vector<std::string>{"Profile refreshed (organization=Kelmor Bistro)"});

    // A failure changes nothing and reaches nobody.
    s.cloud.script("GET", kMePath, {FakeAnswer::json(401)});
    // The 401 stays inside the service: no exception, and no empty profile published that would
    // look like a sign-out.
    EXPECT_NO_THROW(runTask(s.service->refreshProfile()));
    EXPECT_EQ(s.published.size(), 2u);
}

TEST(CloudAuthService, NoTokenOrPasswordReachesALogLine) {
    // Declared outside the block, so that it outlives the session and also catches lines written
    // while the session is torn down.
    test::AllLogLines lines;
    {
        Session s;
        s.cloud.script("POST", kLoginPath,
                       {FakeAnswer::json(200, tokensJson("acc-SECRET-1", "ref-SECRET-1", 20))});
        s.cloud.script("GET", kMePath, {FakeAnswer::json(200, profileJson())});
        // The answers are used in order: the first for the refresh during the sign-in, the 401 for
        // the explicit refresh after the sign-out.
        s.cloud.script("POST", kRefreshPath,
                       {FakeAnswer::json(200, tokensJson("acc-SECRET-2", "ref-SECRET-2")),
                        FakeAnswer::json(401)});
        s.cloud.script("POST", kLogoutPath, {FakeAnswer::json(204, "")});
        // The 20 s token makes the client refresh before it fetches the profile.
        runTask(s.service->login("aziza@kelmor.uz", "pw-SECRET-0"));
        EXPECT_EQ(s.storedAccess(), "acc-SECRET-2");
        runTask(s.service->logout());
        // The sign-out has emptied the storage, so new tokens are needed for the refusal below to
        // send something secret.
        s.storeTokens("acc-SECRET-3", "ref-SECRET-3", 3600);
        EXPECT_FALSE(runTask(s.service->refresh()));
        // Already expired, so the init() at the end has to refresh and takes this pair through a
        // failing path too.
        s.storeTokens("acc-SECRET-4", "ref-SECRET-4", -5);
        s.cloud.script("POST", kLoginPath, {FakeAnswer::json(401)});
        EXPECT_THROW(runTask(s.service->login("aziza@kelmor.uz", "pw-SECRET-5")), AuthException);
        runTask(s.service->init());
    }
    // Lets work that is still queued write its last lines before they are searched.
    test::spinFor(50);
    ASSERT_FALSE(lines.records.empty());
    for (const LogRecord& r : lines.records) {
        // Searches the line as it would be written out, not just the message, so a secret in
        // another part of the record is found too.
        const std::string line = formatLogRecord(r);
        // Every token and password in this test contains "SECRET", so one search covers them all.
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
}
