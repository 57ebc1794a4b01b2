// The last cloud data the server needs while the cloud is unreachable: the signed-in user's
// profile, the organisation's branches and the branch's POS settings, kept as JSON texts in the
// preferences so that a restart without internet still knows them. Reads answer at once from
// the store's in-memory copy; an unreadable text reads as nothing, silently.
#pragma once

#include "core/utils/json_fwd.h"
#include "server/core/config/server_prefs.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace kelmor {

class Preferences;

class ProfileCache {
public:
    explicit ProfileCache(std::shared_ptr<Preferences> store);
    virtual ~ProfileCache() = default;

    // The cached profile object (a ProfileDto's JSON form), none when absent or not an object.
    std::optional<OrderedJson> readProfile() const;
    QCoro::Task<void> writeProfile(const OrderedJson& profile);
    QCoro::Task<void> clearProfile();

    // The cached branch list, its elements as they were written; empty when absent or not a
    // list.
    OrderedJson readBranches() const;
    QCoro::Task<void> writeBranches(const OrderedJson& branches);

    // The cached POS settings object, none when absent or not an object.
    std::optional<OrderedJson> readSettings() const;
    QCoro::Task<void> writeSettings(const OrderedJson& settings);

private:
    ServerPrefs prefs_;
};

}  // namespace kelmor
