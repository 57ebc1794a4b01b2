// "/api/v1/pos/auth" and "/api/v1/kds/auth" over real HTTP with the shell's sign-in faked:
// the answers of login, refresh and logout, the sign-in limit per TCP peer, and that neither
// the password nor a token reaches a log line.
#include "server/rest/routes/auth_routes.h"

#include "server/auth/auth_service.h"
#include "server/core/services/rate_limiter.h"
#include "server/tests/every_log_line.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace kelmor;
using kelmor::test::RawResponse;
using kelmor::test::runTask;
using nlohmann::json;

namespace {

// A second loopback address to send from, so that the server sees another TCP peer. This needs a
// system that lets a socket bind to any 127.x address, as Linux does.
const QHostAddress kOtherPeer("127.0.0.2");
constexpr const char* kEmail = "operator@kelmor.uz";
constexpr const char* kPassword = "S3cret-Pa55!";

// Used both by the fake's profile() and for the expected answer, so the two sides cannot drift
// apart.
ProfileDto operatorProfile() {
    ProfileDto p;
    p.id = "prof-1";
    p.fullName = "Operator Bir";
    p.email = kEmail;
    p.role = "ADMIN";
    p.branchId = "branch-1";
    return p;
}

// Knows one e-mail and password; a sign-in hands out a fresh token through the token storage,
// as the shell's does.
class FakeAuthService : public AuthService {
public:
    // The storage is the fixture's own, so a token issued here is the one the server later
    // compares a logout bearer with.
    explicit FakeAuthService(std::shared_ptr<InMemoryTokenStorage> tokens)
        : tokens_(std::move(tokens)) {}

    // The attempt is recorded before the credentials are compared, so `logins` counts refused
    // sign-ins too. An empty `logins` therefore means the route never asked the service.
    QCoro::Task<void> login(std::string email, std::string password) override {
        logins.emplace_back(email, password);
        if (email != kEmail || password != kPassword)
            throw std::runtime_error("Email yoki parol noto'g'ri");
        // login() and refresh() draw on one counter, so no token repeats: a sign-in gives
        // "acc-1-tkn" and a refresh after it "acc-2-tkn". A refused sign-in uses up no number.
        tokens_->setAccessToken("acc-" + std::to_string(++issued) + "-tkn");
        signedIn = true;
        co_return;
    }
    // A failing refresh leaves the stored token and the counter as they were and reports it by
    // returning false, where login() throws.
    QCoro::Task<bool> refresh() override {
        ++refreshes;
        if (refreshWorks) tokens_->setAccessToken("acc-" + std::to_string(++issued) + "-tkn");
        co_return refreshWorks;
    }
    QCoro::Task<void> logout() override {
        ++logouts;
        tokens_->setAccessToken(std::nullopt);
        signedIn = false;
        co_return;
    }
    // Empty in two cases: nobody is signed in, or somebody is but the profile has not been loaded.
    // The route must still answer the second as authenticated.
    std::optional<ProfileDto> profile() const override {
        if (!signedIn || !knowsProfile) return std::nullopt;
        return operatorProfile();
    }

    std::vector<std::pair<std::string, std::string>> logins;
    int refreshes = 0;
    int logouts = 0;
    int issued = 0;
    bool refreshWorks = true;
    bool signedIn = false;
    bool knowsProfile = true;  // false: signed in, the profile not loaded yet

private:
    std::shared_ptr<InMemoryTokenStorage> tokens_;
};

// A whole REST server on a port of its own with the fake service behind it. `f` must stay the
// first member, because the initializer of `auth` takes its token storage from it.
struct AuthServer {
    test::RestServerFixture f;
    std::shared_ptr<FakeAuthService> auth = std::make_shared<FakeAuthService>(f.tokens);
    quint16 port = 0;

    AuthServer() {
        RestServerDeps d = f.deps();
        // A local copy lets the lambda hold the service itself instead of `this`, so the server's
        // dependencies do not point back into this struct.
        auto service = auth;
        d.authService = [service]() -> QCoro::Task<std::shared_ptr<AuthService>> {
            co_return service;
        };
        // One limiter for each AuthServer. The refused-logout test signs in eight times from one
        // address, on eight servers, and would run into the limit of five if they shared a count.
        d.loginRateLimiter = makeLoginRateLimiter();
        f.server = std::make_unique<RestServer>(std::move(d));
        port = f.start();
    }

    // Each call makes its own client. `from` sets the address the client sends from, which is what
    // the sign-in limit counts by. The JSON content type is added only when there is a body, so
    // refresh and logout go out without one.
    RawResponse post(const std::string& path, const std::string& body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     const QHostAddress& from = {}) {
        test::HttpTestClient client(QHostAddress::LocalHost, port, from);
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return client.request("POST", path, headers, body);
    }
    RawResponse login(const json& body, const char* mount = "/api/v1/pos/auth",
                      const QHostAddress& from = {}) {
        return post(std::string(mount) + "/login", body.dump(), {}, from);
    }
};

// Throws on a body that is not JSON, which fails the test. The 204 answer has no body, so its test
// looks at `r.body` directly.
json bodyOf(const RawResponse& r) {
    return json::parse(r.body);
}

TEST(AuthRoutes, LoginSignsTheServerInAndAnswersTheProfile) {
    for (const char* mount : {"/api/v1/pos/auth", "/api/v1/kds/auth"}) {
        SCOPED_TRACE(mount);
        AuthServer s;
        // The e-mail is trimmed, the password is not.
        const RawResponse r =
            s.login({{"email", std::string("  ") + kEmail + " "}, {"password", kPassword}}, mount);
        ASSERT_EQ(r.status, 200) << r.body;
        // The profile goes through text to become a plain `json` value, which compares objects
        // without regard to the order of their keys.
        EXPECT_EQ(bodyOf(r), (json{{"profile", json::parse(operatorProfile().toJson().dump())},
                                   {"authenticated", true}}));
        ASSERT_EQ(s.auth->logins.size(), 1u);
        EXPECT_EQ(s.auth->logins[0].first, kEmail);
        EXPECT_EQ(s.auth->logins[0].second, kPassword);
        // Every token of the fake starts with "acc-", so this one search covers them all.
        EXPECT_EQ(r.body.find("acc-"), std::string::npos);  // no token in the answer
    }
}

TEST(AuthRoutes, LoginWithoutProfileAnswersNull) {
    AuthServer s;
    s.auth->knowsProfile = false;
    const RawResponse r = s.login({{"email", kEmail}, {"password", kPassword}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r), (json{{"profile", nullptr}, {"authenticated", true}}));
}

TEST(AuthRoutes, LoginRefusesMissingCredentialsWithoutAskingTheCloud) {
    AuthServer s;
    // Blank, absent, null and wrongly typed values must all end in the same 400. A number or an
    // array must not surface as a parsing error with another status.
    const std::vector<json> bodies{
        {{"email", ""}, {"password", kPassword}},
        {{"email", "   "}, {"password", kPassword}},
        {{"email", kEmail}, {"password", ""}},
        {{"email", kEmail}},
        {{"password", kPassword}},
        {{"email", nullptr}, {"password", nullptr}},
        {{"email", 42}, {"password", kPassword}},
        {{"email", kEmail}, {"password", json::array({kPassword})}},
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(bodies[i].dump());
        // A peer of its own each, so the sign-in limit stays out of the way.
        const RawResponse r =
            s.login(bodies[i], "/api/v1/pos/auth", QHostAddress(QString("127.0.1.%1").arg(i + 1)));
        ASSERT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(bodyOf(r).at("title"), "Bad Request");
        EXPECT_EQ(bodyOf(r).at("detail"), "email va password majburiy");
    }
    EXPECT_TRUE(s.auth->logins.empty());
}

TEST(AuthRoutes, AFailedLoginAnswers401WithTheErrorAndLogsIt) {
    AuthServer s;
    test::LogCapture log("rest.auth");
    const RawResponse r = s.login({{"email", kEmail}, {"password", "wrong-one"}});
    ASSERT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(bodyOf(r).at("title"), "Unauthorized");
    EXPECT_EQ(bodyOf(r).at("detail"), "Login muvaffaqiyatsiz: Email yoki parol noto'g'ri");
    // The whole list is compared, so a second warning would fail too. The line names the e-mail
    // but not the password that was tried.
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{std::string("login failed for ") + kEmail +
                                       ": Email yoki parol noto'g'ri"});
}

TEST(AuthRoutes, RefreshAnswersWhetherTheSessionWasRenewed) {
    AuthServer s;
    // No sign-in comes first and no bearer is sent: the route only passes on what the service's
    // refresh() returns.
    RawResponse r = s.post("/api/v1/kds/auth/refresh");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r), (json{{"authenticated", true}}));
    s.auth->refreshWorks = false;
    r = s.post("/api/v1/pos/auth/refresh");
    ASSERT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(bodyOf(r).at("detail"), "Refresh muvaffaqiyatsiz");
    EXPECT_EQ(s.auth->refreshes, 2);
}

TEST(AuthRoutes, LogoutSignsOutAndAnswers204WithoutBody) {
    for (const char* mount : {"/api/v1/pos/auth", "/api/v1/kds/auth"}) {
        SCOPED_TRACE(mount);
        AuthServer s;
        // The sign-in goes through the POS mount in both rounds. The session belongs to the server
        // and not to a mount, so the KDS logout accepts the same token.
        ASSERT_EQ(s.login({{"email", kEmail}, {"password", kPassword}}).status, 200);
        // Must be read before the logout, which empties the storage.
        const std::string token = *runTask(s.f.tokens->readAccessToken());
        const RawResponse r =
            s.post(std::string(mount) + "/logout", {}, {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(r.status, 204) << r.raw;
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(s.auth->logouts, 1);
        EXPECT_FALSE(runTask(s.f.tokens->readAccessToken()).has_value());
    }
}

// Terminals may work without a bearer, but no LAN device may sign the whole server out of the
// cloud without proving it holds the server's token.
TEST(AuthRoutes, LogoutWithoutAVerifiedBearerIsRefusedAndKeepsTheSession) {
    struct Case {
        const char* authorization;  // null: no header
        const char* detail;
    };
    // Another scheme counts as no bearer at all, while "Bearer" with nothing behind it has its own
    // refusal. The last row has the form of a real token but was never issued: this server has
    // given out only "acc-1-tkn".
    const Case cases[] = {
        {nullptr, "Bearer token required"},
        {"Basic b3A6cHc=", "Bearer token required"},
        {"Bearer", "Empty bearer token"},
        {"Bearer acc-999-tkn", "Invalid bearer token"},
    };
    for (const char* mount : {"/api/v1/pos/auth", "/api/v1/kds/auth"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mount) + " " + (c.authorization ? c.authorization : "-"));
            AuthServer s;
            ASSERT_EQ(s.login({{"email", kEmail}, {"password", kPassword}}).status, 200);
            std::vector<std::pair<std::string, std::string>> headers = {{"X-Device-Id", "t1"}};
            if (c.authorization) headers.emplace_back("Authorization", c.authorization);
            const RawResponse r = s.post(std::string(mount) + "/logout", {}, headers);
            ASSERT_EQ(r.status, 401) << r.raw;
            EXPECT_EQ(r.header("content-type").value_or(""), "application/problem+json");
            EXPECT_EQ(bodyOf(r).at("detail"), c.detail);
            EXPECT_EQ(s.auth->logouts, 0);
            // Must come before the refresh below, which replaces the token with "acc-2-tkn".
            EXPECT_EQ(runTask(s.f.tokens->readAccessToken()),
                      std::optional<std::string>("acc-1-tkn"));
            // The sign-in and refresh stay open to terminals without a bearer.
            EXPECT_EQ(s.post(std::string(mount) + "/refresh", {}, {{"X-Device-Id", "t1"}}).status,
                      200);
        }
    }
}

TEST(AuthRoutes, LoginAttemptsAreLimitedPerTcpPeerAcrossBothMounts) {
    AuthServer s;
    const json wrong{{"email", kEmail}, {"password", "guess"}};
    // The attempts alternate: i = 0, 2, 4 go to the POS mount and 1, 3 to the KDS mount. Neither
    // mount sees five by itself, so the refusal that follows proves that they share one count.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(s.login(wrong, i % 2 ? "/api/v1/kds/auth" : "/api/v1/pos/auth").status, 401);
    // Even the right password waits; headers do not make a new client.
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"X-Device-Id", "pos-9"}}, {{"X-Forwarded-For", "10.0.0.9"}}}) {
        const RawResponse r =
            s.post("/api/v1/kds/auth/login",
                   json{{"email", kEmail}, {"password", kPassword}}.dump(), headers);
        // The right credentials get 429 as well, so the limit is applied before they are looked
        // at.
        ASSERT_EQ(r.status, 429) << r.body;
        EXPECT_EQ(bodyOf(r).at("detail"), "Too many sign-in attempts. Try again later.");
    }
    // Still the five wrong attempts: none of the three limited requests reached the service.
    EXPECT_EQ(s.auth->logins.size(), 5u);
    // Another machine signs in.
    EXPECT_EQ(s.login({{"email", kEmail}, {"password", kPassword}}, "/api/v1/pos/auth", kOtherPeer)
                  .status,
              200);
}

TEST(AuthRoutes, NeitherThePasswordNorATokenReachesALogLine) {
    AuthServer s;
    test::EveryLogLine log;
    EXPECT_EQ(s.login({{"email", kEmail}, {"password", "Wr0ng-Pa55!"}}).status, 401);
    EXPECT_EQ(s.login({{"email", kEmail}, {"password", kPassword}}).status, 200);
    // This is "acc-1-tkn", kept because the refresh below replaces it; the last logout then
    // presents it as a stale token.
    const std::string first = *runTask(s.f.tokens->readAccessToken());
    EXPECT_EQ(s.post("/api/v1/pos/auth/refresh", {}, {{"Authorization", "Bearer " + first}}).status,
              200);
    const std::string second = *runTask(s.f.tokens->readAccessToken());
    EXPECT_EQ(s.post("/api/v1/pos/auth/logout", {}, {{"Authorization", "Bearer " + second}}).status,
              204);
    // A stale token too: the refusal must not quote it.
    EXPECT_EQ(s.post("/api/v1/pos/auth/logout", {}, {{"Authorization", "Bearer " + first}}).status,
              401);

    // Without any captured line the searches below would pass without having checked anything.
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& secret :
         {std::string(kPassword), std::string("Wr0ng-Pa55!"), first, second}) {
        SCOPED_TRACE(secret);
        const auto lines = log.linesWith(secret);
        // `lines.front()` is evaluated only when the expectation fails, that is when there is at
        // least one line.
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

}  // namespace
