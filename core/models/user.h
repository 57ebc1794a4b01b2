// A staff member of the branch: role, the data a PIN sign-in is checked against, whether the
// person may work, and the permission names the cloud grants.
//
// The record has two JSON forms. `toJson` is the storage form: the database keeps the whole
// record, PIN hash and lookup digest included. `toPublicJson` is the form for everything that
// leaves the server (LAN answers, events): "pin" empty and no "pinHash", "pinLookup" or
// "pinUpdatedAt". There are deliberately no nlohmann to_json/from_json hooks, so that a user
// never becomes JSON without the caller choosing the form.
#pragma once

#include "core/enums/user_role.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

struct User {
    std::string id;        // the cloud's employee id
    std::string deviceId;  // staff taken from the cloud carry this server's device id
    std::string name;
    UserRole role = UserRole::cashier;
    std::string pin;                       // kept empty; no PIN check reads it
    std::optional<std::string> pinHash;    // bcrypt; without one the member cannot sign in by PIN
    std::optional<std::string> pinLookup;  // base64 SHA-256 digest to find candidates for a PIN
    std::optional<DateTime> pinUpdatedAt;
    std::optional<std::string> avatar;
    bool isActive = true;                  // inactive members cannot sign in
    std::vector<std::string> permissions;  // dotted names ("orders.orders.edit")
    DateTime createdAt;
    DateTime updatedAt;
    std::optional<DateTime> syncedAt;

    // Reads the storage form. Throws DecodingError, also when "pin" is missing or null or
    // "role" is not one of the five names; keys the schema does not name are ignored.
    static User fromJson(const OrderedJson& json);
    // The storage form: every key in declaration order, PIN data included, absent values as
    // null. Never send it to a terminal.
    OrderedJson toJson() const;
    // The form terminals see: as toJson with "pin" empty and without "pinHash", "pinLookup"
    // and "pinUpdatedAt".
    OrderedJson toPublicJson() const;
    // "User(id: ..., role: ..., pinUpdatedAt: ...)": leaves out pin, pinHash and pinLookup.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const User& other) const;

    // A copy with the changes the callback makes to it:
    // `user.copyWith([&](User& u) { u.pinHash = hash; u.pinUpdatedAt = now; })`.
    template <class Change> User copyWith(Change&& change) const {
        User copy = *this;
        std::forward<Change>(change)(copy);
        return copy;
    }
    User copyWith() const { return *this; }
};

}  // namespace kelmor

template <> struct std::hash<kelmor::User> {
    std::size_t operator()(const kelmor::User& v) const { return v.hashCode(); }
};
