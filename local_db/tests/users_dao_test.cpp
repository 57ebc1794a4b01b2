/*
 * Checks how staff records are stored, found, changed and marked as deleted in the users table.
 * Tests seed users through upsert, then compare what the DAO returns with the row's own columns,
 * because each record is kept twice: as separate columns and as encoded JSON. Reads decode the
 * JSON, so a write has to keep both forms in step. The deleted flag is set with plain SQL after
 * seeding, since a later upsert clears it.
 */
#include "local_db/src/dao/users_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/tables/users_table.h"
#include "local_db/tests/support/dao_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::sortedIds;

const UsersDao usersDao;

// The two times differ by an hour, so a PIN time that was left at its old value cannot pass for
// the new one.
const DateTime kUserPulled = DateTime::fromEpochSeconds(1'714'550'400);
const DateTime kPinChanged = kUserPulled.addSeconds(3600);

// The hash and the lookup value are derived from the id, so two users share neither unless a tweak
// makes them. The tweak runs last and can override any field.
User makeUser(const std::string& id, const std::function<void(User&)>& tweak = {}) {
    User u{
        .id = id,
        .deviceId = "server-1",
        .name = "Staff " + id,
        .role = UserRole::waiter,
        .pinHash = "$2b$10$hash-of-" + id,
        .pinLookup = "lookup-" + id,
        .pinUpdatedAt = kUserPulled,
        .permissions = {"orders.orders.edit"},
        .createdAt = kUserPulled,
        .updatedAt = kUserPulled,
        .syncedAt = kUserPulled,
    };
    // Calling an empty std::function would throw, and the default tweak is empty.
    if (tweak) tweak(u);
    return u;
}

// Wraps each DAO call in its own run, so every step of a test sees what the earlier steps stored.
// Lists come back as sorted ids, which keeps the expectations independent of the order in which a
// query returns its rows.
class UsersDatabase : public test::DaoDatabase<UsersTable> {
public:
    void seed(const std::vector<User>& users) {
        run([users](Db& c) {
            for (const User& u : users)
                usersDao.upsert(c, u);
        });
    }
    std::optional<User> find(const std::string& id) {
        return run([id](Db& c) { return usersDao.findById(c, id); });
    }
    std::optional<User> findActive(const std::string& id) {
        return run([id](Db& c) { return usersDao.findActiveById(c, id); });
    }
    std::vector<std::string> byLookup(const std::string& value) {
        return sortedIds(run([value](Db& c) { return usersDao.findActiveByPinLookup(c, value); }));
    }
    std::vector<std::string> listed() {
        return sortedIds(run([](Db& c) { return usersDao.listAll(c); }));
    }
};

TEST(UsersDao, RowColumnsFollowTheStorageForm) {
    UsersDatabase db;
    const User u = makeUser("u1", [](User& u) {
        u.role = UserRole::kitchen;
        u.avatar = "a.png";
        u.isActive = false;
    });
    db.seed({u});
    // Reads the columns directly, whereas find at the end of the test goes through the stored
    // JSON.
    const UserRow row = db.row("u1");
    EXPECT_EQ(row.role, "kitchen");
    EXPECT_EQ(row.pin, "");
    EXPECT_EQ(row.pinHash, "$2b$10$hash-of-u1");
    EXPECT_EQ(row.pinLookup, "lookup-u1");
    EXPECT_EQ(row.pinUpdatedAt, kUserPulled);
    EXPECT_FALSE(row.isActive);
    EXPECT_EQ(row.syncedAt, kUserPulled);
    EXPECT_FALSE(row.deleted);
    // The storage form, PIN data included: the sign-in reads it back.
    EXPECT_EQ(row.rawJson, encodeRecord(u));
    EXPECT_EQ(db.find("u1"), u);
}

// Being inactive and being deleted are separate states. An inactive user stays in the list but is
// not found as active; a deleted one leaves the list too, yet findById still returns it, so that
// old records can show a name.
TEST(UsersDao, CurrentEmployeeReadsLeaveOutInactiveAndDeletedStaff) {
    UsersDatabase db;
    db.seed({makeUser("active"), makeUser("inactive", [](User& u) { u.isActive = false; }),
             makeUser("deleted")});
    // Has to follow the seeding, because upsert would reset the flag.
    db.sql("UPDATE users SET deleted = 1 WHERE id = 'deleted'");

    struct Case {
        const char* id;
        bool found;   // findById: for names only
        bool active;  // findActiveById: for roles and permissions
        bool listed;
    };
    const Case cases[] = {
        {"active", true, true, true},
        {"inactive", true, false, true},
        {"deleted", true, false, false},
        {"nope", false, false, false},
    };
    const std::vector<std::string> listed = db.listed();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(db.find(c.id).has_value(), c.found);
        EXPECT_EQ(db.findActive(c.id).has_value(), c.active);
        // The comparison is between a std::string and a C string, so it goes by content and not by
        // pointer.
        EXPECT_EQ(std::find(listed.begin(), listed.end(), c.id) != listed.end(), c.listed);
    }
}

// A lookup value may belong to several users, so the result is a list: "shared" gives both u1 and
// u2. Each user who must be left out has a value of their own, so an empty result points to the
// one condition that excluded them. The match is case-sensitive, as "SHARED" finds nobody.
TEST(UsersDao, FindActiveByPinLookup) {
    UsersDatabase db;
    db.seed({
        makeUser("u1", [](User& u) { u.pinLookup = "shared"; }),
        makeUser("u2", [](User& u) { u.pinLookup = "shared"; }),
        makeUser("inactive",
                 [](User& u) {
                     u.pinLookup = "inactive-only";
                     u.isActive = false;
                 }),
        makeUser("deleted", [](User& u) { u.pinLookup = "deleted-only"; }),
        makeUser("no-hash",
                 [](User& u) {
                     // Without a hash there is nothing to check a PIN against, so the lookup must
                     // not offer this user even though the value matches.
                     u.pinLookup = "hashless-only";
                     u.pinHash.reset();
                 }),
    });
    db.sql("UPDATE users SET deleted = 1 WHERE id = 'deleted'");

    struct Case {
        const char* value;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"shared", {"u1", "u2"}}, {"inactive-only", {}}, {"deleted-only", {}},
        {"hashless-only", {}},    {"SHARED", {}},        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(db.byLookup(c.value), c.ids);
    }
    // The employee without a hash is still staff.
    EXPECT_EQ(db.listed(), (std::vector<std::string>{"inactive", "no-hash", "u1", "u2"}));
}

// Runs once with a new hash and once with none; in both cases the lookup value goes away, the JSON
// and the columns change together, and other users keep their data.
TEST(UsersDao, UpdatePinHashStoresTheHashAndClearsTheLookup) {
    struct Case {
        const char* name;
        std::optional<std::string> hash;
        std::optional<DateTime> at;
    };
    const Case cases[] = {
        {"new hash", "$2b$10$new", kPinChanged},
        {"hash removed", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database for each case, so the second does not start from the hash the first one
        // wrote.
        UsersDatabase db;
        const User stored = makeUser("u1");
        db.seed({stored, makeUser("u2")});
        const UserRow before = db.row("u1");

        db.run([&](Db& x) { usersDao.updatePinHash(x, "u1", c.hash, c.at); });

        // Built from the stored user with just the three PIN fields changed, so a change to any
        // other field makes the comparison fail.
        const User expected = stored.copyWith([&](User& u) {
            u.pinHash = c.hash;
            u.pinUpdatedAt = c.at;
            u.pinLookup.reset();
        });
        EXPECT_EQ(db.find("u1"), expected);
        const UserRow row = db.row("u1");
        EXPECT_EQ(row.pinHash, c.hash);
        EXPECT_EQ(row.pinUpdatedAt, c.at);
        // The lookup value belonged to the old PIN: the sign-in falls back to the hash check.
        EXPECT_EQ(row.pinLookup, std::nullopt);
        // Updating the columns alone would leave the old hash in the JSON, and reads would go on
        // returning it.
        EXPECT_EQ(row.rawJson, encodeRecord(expected));
        // A PIN change made here does not count as a new version of the record: updatedAt keeps
        // the value it was seeded with.
        EXPECT_EQ(row.updatedAt, before.updatedAt);
        EXPECT_EQ(db.byLookup("lookup-u1"), std::vector<std::string>{});
        EXPECT_EQ(db.find("u2"), makeUser("u2"));
    }
}

// The update touches existing rows only: it neither raises for an unknown id nor creates a row for
// it.
TEST(UsersDao, UpdatePinHashForAnUnknownIdWritesNothing) {
    UsersDatabase db;
    db.seed({makeUser("u1")});
    const UserRow before = db.row("u1");
    db.run([](Db& c) { usersDao.updatePinHash(c, "nope", "$2b$10$x", kPinChanged); });
    EXPECT_EQ(db.row("u1"), before);
    EXPECT_EQ(db.find("nope"), std::nullopt);
}

// The ids given are the ones to keep, and the result counts only rows whose flag changed. With u2
// and "elsewhere" kept, u1 is newly marked, "gone" was marked already and "elsewhere" matches no
// row, so the count is 1. Keeping "gone" does not bring it back; only an upsert does, as the end
// of the test shows.
TEST(UsersDao, MarkDeletedExceptAndUpsertBringsBack) {
    struct Case {
        const char* name;
        std::set<std::string> keep;
        int changed;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        // An empty staff list from the cloud never removes the local staff.
        {"empty set", {}, 0, {"u1", "u2"}},
        {"every id", {"u1", "u2", "gone"}, 0, {"u1", "u2"}},
        {"one kept", {"u2", "elsewhere"}, 1, {"u2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsersDatabase db;
        db.seed({makeUser("u1"), makeUser("u2"), makeUser("gone")});
        db.sql("UPDATE users SET deleted = 1 WHERE id = 'gone'");

        EXPECT_EQ(db.run([&](Db& x) { return usersDao.markDeletedExcept(x, c.keep); }), c.changed);
        EXPECT_EQ(db.listed(), c.listed);
    }

    UsersDatabase db;
    db.seed({makeUser("u1")});
    db.sql("UPDATE users SET deleted = 1");
    // The same user as before, so it is the upsert itself that clears the flag and not a
    // difference in the data.
    db.seed({makeUser("u1")});
    EXPECT_FALSE(db.row("u1").deleted);
    EXPECT_TRUE(db.findActive("u1").has_value());
}

// One bad record makes the whole list raise, although u1 is still readable, so a caller never gets
// a shortened staff list without noticing.
TEST(UsersDao, UnreadableJsonFailsTheWholeList) {
    UsersDatabase db;
    db.seed({makeUser("u1"), makeUser("u2")});
    // Only the JSON is replaced; the separate columns keep good values, which shows that reads do
    // not fall back on them.
    db.sql("UPDATE users SET raw_json = '{\"id\": \"u2\", \"role\": \"chef\"}' WHERE id = 'u2'");
    EXPECT_THROW(db.listed(), DecodingError);
    EXPECT_THROW(db.find("u2"), DecodingError);
}

}  // namespace
}  // namespace kelmor::db
