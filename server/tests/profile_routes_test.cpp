// "/api/v1/pos/me", "/branches" and "/settings" over real HTTP: the signed-in profile, the
// cached branch list and the cached settings, before and after a sign-in and with damaged
// caches.
#include "server/rest/routes/profile_routes.h"

#include "platform/in_memory_preferences.h"
#include "server/core/config/server_config_keys.h"
#include "server/core/services/profile_cache.h"
#include "server/tests/rest_test_support.h"
#include "tests/support/http_test_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kelmor;
using kelmor::test::HttpTestClient;
using kelmor::test::RestServerFixture;

namespace {

// Serves the profile routes from a real RestServer whose cache and sign-in state the test holds in
// its hands. start() wires both into the fixture's dependencies and answers the port for an
// HttpTestClient. The tests change signedIn or the cached texts and compare the HTTP answers,
// mostly as exact bodies. Both sources are looked up per request, so changes made after the start
// are seen without a restart.
struct ProfileServer {
    RestServerFixture f;
    std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<ProfileCache> cache = std::make_shared<ProfileCache>(prefs);
    std::optional<ProfileDto> signedIn;

    // The text as the preferences keep it, whatever it holds.
    void store(const char* key, const char* text) { test::runTask(prefs->setString(key, text)); }

    // The server is placed in the fixture before f.start(), so the fixture runs this one with the
    // cache and the profile function. The function captures this and reads signedIn at the time of
    // the call, so the object must not be moved once started.
    quint16 start() {
        RestServerDeps d = f.deps();
        d.profileCache = cache;
        d.currentProfile = [this] { return signedIn; };
        f.server = std::make_unique<RestServer>(std::move(d));
        return f.start();
    }
};

// Throws on a body that is not JSON, which fails the test at that point.
nlohmann::json profileBodyJson(const kelmor::test::RawResponse& r) {
    return nlohmann::json::parse(r.body);
}

}  // namespace

// Without a sign-in the three routes differ: the profile is refused with a problem body, while
// empty caches are a normal 200 with an empty array for the list and an empty object for the
// settings.
TEST(ProfileRoutes, BeforeSignInAnswer401AndEmptyCaches) {
    ProfileServer s;
    HttpTestClient client(s.start());
    const auto me = client.request("GET", "/api/v1/pos/me", {{"Accept", "application/json"}});
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(profileBodyJson(me)["title"], "Unauthorized");
    EXPECT_EQ(profileBodyJson(me)["detail"], "Profile not loaded — login required (cold start)");
    const auto branches = client.request("GET", "/api/v1/pos/branches");
    EXPECT_EQ(branches.status, 200);
    EXPECT_EQ(branches.body, "[]");
    const auto settings = client.request("GET", "/api/v1/pos/settings");
    EXPECT_EQ(settings.status, 200);
    EXPECT_EQ(settings.body, "{}");
    EXPECT_EQ(settings.header("Content-Type"), "application/json");
}

// Uses the fixture's own dependencies without adding a profile function, so the route must cope
// with having nothing to ask.
TEST(ProfileRoutes, NoProfileFunctionCountsAsSignedOut) {
    RestServerFixture f;
    HttpTestClient client(f.start());
    EXPECT_EQ(client.request("GET", "/api/v1/pos/me").status, 401);
}

TEST(ProfileRoutes, AnswerTheSignedInProfileAndTheCachesAsStored) {
    ProfileServer s;
    HttpTestClient client(s.start());
    s.signedIn = ProfileDto{.id = "u1",
                            .fullName = "Aziza",
                            .role = "OWNER",
                            .branchId = "b-1",
                            .taxIntegrationEnabled = true};
    const auto me = client.request("GET", "/api/v1/pos/me");
    EXPECT_EQ(me.status, 200);
    // The body is compared as text, which makes the field order part of the check, and also that
    // unset fields are sent as null instead of being left out.
    EXPECT_EQ(me.body, R"({"id":"u1","keycloakUserId":null,"fullName":"Aziza","email":null,)"
                       R"("phone":null,"role":"OWNER","roleDisplayName":null,"roleName":null,)"
                       R"("tenantId":null,"organizationName":null,"branchId":"b-1",)"
                       R"("taxIntegrationEnabled":true})");

    const char* branches = R"([{"id":"b-1","name":"Chilonzor","address":null,"phone":null,)"
                           R"("active":true,"createdAt":"2024-03-01T10:00:00.000Z"}])";
    // Written while the server is already running, so the answers below also show that the routes
    // do not hold on to what they found at the start.
    test::runTask(s.cache->writeBranches(OrderedJson::parse(branches)));
    test::runTask(s.cache->writeSettings(
        OrderedJson::parse(R"({"serviceMode":"FASTFOOD","kitchenTargetMinutesDineIn":12})")));
    EXPECT_EQ(client.request("GET", "/api/v1/pos/branches").body, branches);
    EXPECT_EQ(client.request("GET", "/api/v1/pos/settings").body,
              R"({"serviceMode":"FASTFOOD","kitchenTargetMinutesDineIn":12})");

    s.signedIn.reset();  // signed out again: read at every request
    EXPECT_EQ(client.request("GET", "/api/v1/pos/me").status, 401);
}

TEST(ProfileRoutes, DamagedCachesAnswerEmpty) {
    struct Case {
        const char* settings;
        const char* branches;
    };
    // Each row is wrong for both routes at once. The first three hold valid JSON of the wrong
    // kind, such as an object where the list belongs or [1,2] where the settings belong. The last
    // row holds texts that do not parse at all.
    const Case cases[] = {
        {R"("not an object")", R"({"id":"b-1"})"},
        {"[1,2]", R"("text")"},
        {"null", "42"},
        {"{not json", "[1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ProfileServer s;
        // Stored straight into the preferences, because the cache's own write methods take parsed
        // JSON and could not produce a broken text.
        s.store(config_keys::kCacheSettings, c.settings);
        s.store(config_keys::kCacheBranches, c.branches);
        HttpTestClient client(s.start());
        EXPECT_EQ(client.request("GET", "/api/v1/pos/settings").body, "{}");
        EXPECT_EQ(client.request("GET", "/api/v1/pos/branches").body, "[]");
    }
}

// The profile routes match on both method and whole path. A POST to "/me" is answered with 404
// like an unknown path, "/me/extra" is not taken for "/me", and a path of another route still gets
// its 200.
TEST(ProfileRoutes, LeaveOtherMethodsAndPathsToTheRestOfTheTable) {
    ProfileServer s;
    HttpTestClient client(s.start());
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* detail;  // null: not a problem answer
    };
    // The detail names the path without its leading slash, so the expected texts differ from the
    // request path in that one character.
    const Case cases[] = {
        {"POST", "/api/v1/pos/me", 404, "No route for POST api/v1/pos/me"},
        {"GET", "/api/v1/pos/me/extra", 404, "No route for GET api/v1/pos/me/extra"},
        {"GET", "/api/v1/pos/config", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto r = client.request(c.method, c.path, {{"Accept", "application/json"}});
        EXPECT_EQ(r.status, c.status);
        if (c.detail) {
            EXPECT_EQ(profileBodyJson(r)["detail"], c.detail);
        }
    }
}
