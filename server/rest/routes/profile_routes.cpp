/*
 * Answers three GET routes from what the server already holds: the profile through a callback, the
 * branches and settings through the profile cache. A missing profile is an error, whereas missing
 * cached data is an empty array or object with a success status. The sources are shared by the
 * routes and read again on each request.
 */
#include "server/rest/routes/profile_routes.h"

#include "server/core/services/profile_cache.h"
#include "server/rest/api_exception.h"
#include "server/rest/request_helpers.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

QCoro::Task<HttpResponse> answerMe(std::shared_ptr<const ProfileSources> s) {
    // No callback and a callback without a profile end alike, in the refusal below.
    const std::optional<ProfileDto> profile =
        s->currentProfile ? s->currentProfile() : std::nullopt;
    if (!profile)
        throw ApiException::unauthorized("Profile not loaded — login required (cold start)");
    co_return jsonOk(profile->toJson());
}

// A damaged or missing cache is answered as empty: terminals treat both as "nothing cached".
QCoro::Task<HttpResponse> answerBranches(std::shared_ptr<const ProfileSources> s) {
    OrderedJson branches = s->profileCache ? s->profileCache->readBranches() : OrderedJson();
    if (!branches.is_array()) branches = OrderedJson::array();
    co_return jsonOk(branches);
}

QCoro::Task<HttpResponse> answerSettings(std::shared_ptr<const ProfileSources> s) {
    std::optional<OrderedJson> settings =
        s->profileCache ? s->profileCache->readSettings() : std::nullopt;
    // Presence is tested before the dereference; a cached value that is not an object is replaced
    // by {}.
    co_return jsonOk(settings && settings->is_object() ? *settings : OrderedJson::object());
}

}  // namespace

Router buildProfileRouter(ProfileSources sources) {
    auto s = std::make_shared<const ProfileSources>(std::move(sources));
    Router router;
    router.get("/me", [s](HttpRequest) { return answerMe(s); });
    router.get("/branches", [s](HttpRequest) { return answerBranches(s); });
    router.get("/settings", [s](HttpRequest) { return answerSettings(s); });
    return router;
}

}  // namespace kelmor
