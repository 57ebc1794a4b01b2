// GET "/me", "/branches" and "/settings" under "/api/v1/pos": what the server knows of its
// cloud account (the signed-in profile, the organisation's branches, the branch settings), read
// from the current sign-in and the profile cache. Read only.
#pragma once

#include "api_client/src/models/profile_dto.h"
#include "server/rest/router.h"

#include <functional>
#include <memory>
#include <optional>

namespace kelmor {

class ProfileCache;

struct ProfileSources {
    std::shared_ptr<ProfileCache> profileCache;  // none: nothing cached
    // The signed-in profile; none (or no function) while nobody is signed in or the sign-in
    // service is not ready.
    std::function<std::optional<ProfileDto>()> currentProfile;
};

// Paths relative to the mount point "/api/v1/pos".
Router buildProfileRouter(ProfileSources sources);

}  // namespace kelmor
