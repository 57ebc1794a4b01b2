/*
 * Stores employees and looks them up for sign-in, permissions and lists. Filters test the columns,
 * but the returned User is decoded from raw_json, so a field held in both has to be written to
 * both: upsert does so through toRow, updatePinHash by encoding the changed record again.
 */
#include "local_db/src/dao/users_dao.h"

#include "core/enums/enum_traits.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/users_table.h"

namespace kelmor::db {

namespace {

// The value set of a whole employee; deleted stays absent.
UsersCompanion toRow(const User& u) {
    return UsersCompanion::insert({
        .id = u.id,
        .deviceId = u.deviceId,
        .name = u.name,
        .role = std::string(enumName(u.role)),
        .pin = u.pin,
        .pinHash = u.pinHash,
        .pinLookup = u.pinLookup,
        .pinUpdatedAt = u.pinUpdatedAt,
        .isActive = u.isActive,
        .createdAt = u.createdAt,
        .updatedAt = u.updatedAt,
        .syncedAt = u.syncedAt,
        .rawJson = encodeRecord(u),
    });
}

User userOf(const UserRow& row) {
    return decodeRecord<User>(row.rawJson);
}

template <typename... Args>
std::vector<User> listUsersWhere(Db& db, std::string_view clause, const Args&... args) {
    return selectMapped<UsersTable>(db, userOf, clause, args...);
}

}  // namespace

void UsersDao::upsert(Db& db, const User& user) const {
    UsersTable::insertOrReplace(db, toRow(user));
}

std::optional<User> UsersDao::findById(Db& db, std::string_view id) const {
    return findMapped<UsersTable>(db, userOf, id);
}

std::optional<User> UsersDao::findActiveById(Db& db, std::string_view id) const {
    // An unknown, inactive or deleted employee gives the same empty result, so the caller cannot
    // tell which it was.
    const std::optional<UserRow> row =
        UsersTable::selectOne(db, "WHERE id = ? AND is_active = 1 AND deleted = 0", id);
    if (!row) return std::nullopt;
    return userOf(*row);
}

std::vector<User> UsersDao::findActiveByPinLookup(Db& db, std::string_view pinLookup) const {
    // In SQL a NULL pin_lookup equals no value, so employees whose lookup was cleared by
    // updatePinHash are not found here.
    return listUsersWhere(
        db,
        "WHERE pin_lookup = ? AND is_active = 1 AND deleted = 0 AND pin_hash IS NOT "
        "NULL",
        pinLookup);
}

std::vector<User> UsersDao::listAll(Db& db) const {
    return listUsersWhere(db, "WHERE deleted = 0");
}

int UsersDao::markDeletedExcept(Db& db, const std::set<std::string>& keepIds) const {
    return softDeleteMissing<UsersTable>(db,
                                         std::vector<std::string>(keepIds.begin(), keepIds.end()));
}

void UsersDao::updatePinHash(Db& db, std::string_view id, const std::optional<std::string>& pinHash,
                             const std::optional<DateTime>& pinUpdatedAt) const {
    // Inactive and deleted employees get the new hash too, as findById ignores both flags. The
    // whole record is needed because its JSON is replaced as one text.
    const std::optional<User> stored = findById(db, id);
    if (!stored) return;
    const User changed = stored->copyWith([&](User& u) {
        u.pinHash = pinHash;
        u.pinUpdatedAt = pinUpdatedAt;
        u.pinLookup.reset();
    });
    UsersCompanion values;
    values.pinHash = pinHash;
    // An explicit NULL: an absent member would keep the stored lookup, and findActiveByPinLookup
    // would go on matching the old PIN.
    values.pinLookup = nullptr;
    values.pinUpdatedAt = pinUpdatedAt;
    values.rawJson = encodeRecord(changed);
    UsersTable::updateByKey(db, values, id);
}

}  // namespace kelmor::db
