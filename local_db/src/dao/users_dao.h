// The branch's staff as the cloud lists them: User records kept in users, the record's storage
// JSON (PIN hash and lookup value included) in raw_json beside the columns that the PIN sign-in
// and the staff lists filter on. No PIN is ever stored. Stateless: methods run on the database
// worker with the connection the closure received.
#pragma once

#include "core/models/user.h"
#include "core/utils/date_time.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

class Db;

class UsersDao {
public:
    // Writes the whole employee (insert or replace), deleted = 0: an employee the cloud lists
    // again is back.
    void upsert(Db& db, const User& user) const;
    // The employee whatever its active and deleted flags: for display names (tickets, reports,
    // lock holders) only. Never decide a role or a permission on it; use findActiveById.
    std::optional<User> findById(Db& db, std::string_view id) const;
    // The employee only while active and not deleted: the read for sign-in, role and
    // permission decisions, since a deactivated or removed employee grants nothing.
    std::optional<User> findActiveById(Db& db, std::string_view id) const;
    // Active, not deleted employees with a PIN hash whose lookup value is exactly this text;
    // several when staff share a PIN.
    std::vector<User> findActiveByPinLookup(Db& db, std::string_view pinLookup) const;
    // Active and inactive employees, without the deleted ones.
    std::vector<User> listAll(Db& db) const;
    // Soft-deletes every employee not yet deleted whose id is not kept; returns the rows
    // changed. An empty set writes nothing: an empty staff list from the cloud never removes
    // the local staff.
    int markDeletedExcept(Db& db, const std::set<std::string>& keepIds) const;
    // A PIN change from the cloud: stores the hash and change time (both may be null) in their
    // columns and in the record, and clears the lookup value in both, which was derived from
    // the old PIN: the sign-in then finds the employee by the hash check instead. Nothing else
    // changes, updatedAt included; an unknown id writes nothing. No transaction of its own.
    void updatePinHash(Db& db, std::string_view id, const std::optional<std::string>& pinHash,
                       const std::optional<DateTime>& pinUpdatedAt) const;
};

}  // namespace kelmor::db
