/*
 * Maps a user to JSON in two forms: toJson carries the PIN fields, and toPublicJson starts from
 * that result and takes them out.
 */
#include "core/models/user.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<User> {
    using R = User;
    static constexpr std::string_view name = "User";
    // hiddenInText wraps the entry and leaves its required or optional rule in place. It does not
    // keep a field out of toJson.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("deviceId", &R::deviceId),
        record::required("name", &R::name),
        record::required("role", &R::role),
        record::hiddenInText(record::required("pin", &R::pin)),
        record::hiddenInText(record::optional("pinHash", &R::pinHash)),
        record::hiddenInText(record::optional("pinLookup", &R::pinLookup)),
        record::optional("pinUpdatedAt", &R::pinUpdatedAt),
        record::optional("avatar", &R::avatar),
        record::defaulted("isActive", &R::isActive),
        record::defaulted("permissions", &R::permissions),
        record::required("createdAt", &R::createdAt),
        record::required("updatedAt", &R::updatedAt),
        record::optional("syncedAt", &R::syncedAt),
    };
};

KELMOR_RECORD_MEMBER_FUNCTIONS(User)

OrderedJson User::toPublicJson() const {
    // Works on a fresh JSON value, so the user keeps its PIN fields. A secret added to the schema
    // later also needs removing here.
    OrderedJson out = toJson();
    // Overwritten and not erased, since the schema requires this key; the three erased below are
    // optional.
    out["pin"] = "";
    out.erase("pinHash");
    out.erase("pinLookup");
    out.erase("pinUpdatedAt");
    return out;
}

}  // namespace kelmor
