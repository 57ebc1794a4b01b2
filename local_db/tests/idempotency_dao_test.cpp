/*
 * Stores answers to repeated requests in a temporary database with the app's schema, then checks
 * how they are keyed, read back, replaced and expired. The database wrapper owns both the DAO and
 * the clock it reads, so time moves only when a test sets it. An answer's expiry comes from the
 * clock at store time plus the lifetime, so a test sets the clock before a store to place the
 * answer and again afterwards to age it. Reads go through the DAO's lookup, or straight to the
 * table where a test has to see rows that a lookup would hide.
 */
#include "local_db/src/dao/idempotency_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using namespace std::chrono_literals;
using test::FixedClock;
using test::TempDatabase;

// A whole second: the DAO drops fractions when it stores a time, so stored times can be compared
// with this value and whole-second offsets from it.
const DateTime kKeyT0 = DateTime::fromEpochSeconds(1'714'557'600);

const IdempotencyScope kScope{"dev-1", "POST", "/api/v1/pos/orders", "key-1"};

// Takes the scope by value and changes one member of that copy, so kScope itself stays as it is
// and each variant differs from it in exactly one field.
IdempotencyScope with(IdempotencyScope scope, std::string IdempotencyScope::*field,
                      std::string value) {
    scope.*field = std::move(value);
    return scope;
}

class IdempotencyDatabase : public TempDatabase {
public:
    IdempotencyDatabase() : TempDatabase(appSchemaHooks()) {}

    // The lambda holds the arguments by reference, so it has to finish inside run. The defaults
    // describe an ordinary created answer, and a test spells out only what it is about.
    void store(const IdempotencyScope& scope, const std::string& body, std::int64_t status = 201,
               std::chrono::seconds lifetime = 24h, const std::string& fingerprint = "fp-1") {
        run([&](Db& c) { dao.store(c, scope, body, status, lifetime, fingerprint); });
    }
    std::optional<StoredIdempotentAnswer> lookup(const IdempotencyScope& scope) {
        return run([&](Db& c) { return dao.lookup(c, scope); });
    }
    // Reads the table without the DAO, so expired rows show up too. The column name is quoted
    // because KEY is an SQL keyword.
    std::vector<IdempotencyKeyRow> rows() {
        return run([](Db& c) { return IdempotencyKeysTable::select(c, "ORDER BY \"key\""); });
    }

    // Must stay above dao: members are initialised in declaration order, and dao is built from
    // this clock.
    FixedClock clock{kKeyT0};
    IdempotencyDao dao{clock};
};

TEST(IdempotencyDao, StoredAnswerReadsBackWithItsFingerprint) {
    IdempotencyDatabase db;
    // The 0.7 s must vanish rather than round up: createdAt reads back as kKeyT0, and expiresAt as
    // kKeyT0 plus 86,400 s, so the lifetime also counts from the whole second.
    db.clock.set(kKeyT0.addMicros(700'000));
    db.store(kScope, R"({"id":"o1"})", 201, 24h, "ab:c,1");

    const std::optional<StoredIdempotentAnswer> got = db.lookup(kScope);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->requestFingerprint, "ab:c,1");
    EXPECT_EQ(got->row.key, IdempotencyDao::storedKey(kScope, "ab:c,1"));
    EXPECT_EQ(got->row.method, "POST");
    EXPECT_EQ(got->row.path, "/api/v1/pos/orders");
    EXPECT_EQ(got->row.statusCode, 201);
    EXPECT_EQ(got->row.responseBody, R"({"id":"o1"})");
    EXPECT_EQ(got->row.createdAt, kKeyT0);
    EXPECT_EQ(got->row.expiresAt, kKeyT0.addSeconds(24 * 3600));
}

// The answer's headers live in the key text after the fingerprint; texts that look like the
// composition's own separators read back unchanged, and a row stored without headers reads as
// none.
TEST(IdempotencyDao, StoredAnswerKeepsItsHeaders) {
    IdempotencyDatabase db;
    // The values carry quotes, a digit followed by a colon, and a trailing comma. The empty value
    // has to come back as a header with no text, not disappear.
    const AnswerHeaders headers = {{"content-type", "application/json"},
                                   {"ETag", "\"7\""},
                                   {"Location", "/a:1,b/2,"},
                                   {"X-Empty", ""}};
    // Calls the DAO directly because the wrapper's store has no parameter for headers.
    db.run([&](Db& c) { db.dao.store(c, kScope, "{}", 201, 24h, "fp:1,", headers); });
    const std::optional<StoredIdempotentAnswer> got = db.lookup(kScope);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->requestFingerprint, "fp:1,");
    EXPECT_EQ(got->headers, headers);

    const IdempotencyScope other = with(kScope, &IdempotencyScope::key, "key-2");
    db.store(other, "{}");
    const std::optional<StoredIdempotentAnswer> plain = db.lookup(other);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->requestFingerprint, "fp-1");
    EXPECT_TRUE(plain->headers.empty());
}

// A key reused by another device, on another route or with another method never meets the
// stored answer, also where a plain concatenation of the fields would give the same text.
TEST(IdempotencyDao, AnswersBelongToTheirScope) {
    struct Case {
        const char* name;
        IdempotencyScope other;
    };
    // The last two cases move a field's text into its neighbour and leave the field itself empty.
    // The 4 and 5 are the lengths of POST and key-1, so the moved text imitates a length-prefixed
    // field.
    const Case cases[] = {
        {"another device", with(kScope, &IdempotencyScope::deviceId, "dev-2")},
        {"no device", with(kScope, &IdempotencyScope::deviceId, "")},
        {"another path", with(kScope, &IdempotencyScope::path, "/api/v1/pos/payments")},
        {"another method", with(kScope, &IdempotencyScope::method, "PATCH")},
        {"a longer key", with(kScope, &IdempotencyScope::key, "key-10")},
        {"a shorter key", with(kScope, &IdempotencyScope::key, "key-")},
        {"device and key shifted",
         IdempotencyScope{"dev-1,4:POST", "", "/api/v1/pos/orders", "key-1"}},
        {"separator in the key",
         IdempotencyScope{"dev-1", "POST", "/api/v1/pos/orders,5:key-1", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case, otherwise rows of earlier cases would spoil the count of
        // two below.
        IdempotencyDatabase db;
        db.store(kScope, "first");
        EXPECT_EQ(db.lookup(c.other), std::nullopt);

        // The other scope must add a row, not overwrite the first one, so both answers are read
        // again afterwards.
        db.store(c.other, "second");
        EXPECT_EQ(db.lookup(kScope)->row.responseBody, "first");
        EXPECT_EQ(db.lookup(c.other)->row.responseBody, "second");
        EXPECT_EQ(db.rows().size(), 2u);
    }
}

// The stored key text contains the fingerprint, so fp-a and fp-b give different keys for one
// scope. Replacing by equal key alone would leave two rows, which is why the row count is checked
// first. The new expiry counts from the second store: 60 s + 600 s = 660 s.
TEST(IdempotencyDao, SecondStoreReplacesAnswerExpiryAndFingerprint) {
    IdempotencyDatabase db;
    db.store(kScope, "first", 201, 24h, "fp-a");
    db.clock.set(kKeyT0.addSeconds(60));
    db.store(kScope, "second", 400, 10min, "fp-b");

    const std::vector<IdempotencyKeyRow> rows = db.rows();
    ASSERT_EQ(rows.size(), 1u);
    const StoredIdempotentAnswer got = *db.lookup(kScope);
    EXPECT_EQ(got.row, rows[0]);
    EXPECT_EQ(got.requestFingerprint, "fp-b");
    EXPECT_EQ(got.row.responseBody, "second");
    EXPECT_EQ(got.row.statusCode, 400);
    EXPECT_EQ(got.row.createdAt, kKeyT0.addSeconds(60));
    EXPECT_EQ(got.row.expiresAt, kKeyT0.addSeconds(660));
}

// Expiry is exclusive. With a lifetime of 10 s the answer is found 9,999,999 microseconds later
// and gone at 10,000,000; a lifetime of zero is never found, even at the instant of storing.
TEST(IdempotencyDao, LookupOnlyBeforeExpiry) {
    struct Case {
        const char* name;
        std::chrono::seconds lifetime;
        std::int64_t laterMicros;
        bool found;
    };
    const Case cases[] = {
        {"lifetime zero", 0s, 0, false},
        {"last second of the lifetime", 10s, 9'999'999, true},
        {"expiry reached", 10s, 10'000'000, false},
        {"past expiry", 10s, 11'000'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdempotencyDatabase db;
        db.store(kScope, "body", 201, c.lifetime);
        db.clock.set(kKeyT0.addMicros(c.laterMicros));
        EXPECT_EQ(db.lookup(kScope).has_value(), c.found);
    }
}

// At kKeyT0 + 5 s the short answer has just reached its expiry, and storing a third answer deletes
// it, while the one-hour answer stays. The check reads the table, since a lookup finds nothing for
// an expired answer whether or not its row still exists.
TEST(IdempotencyDao, StoringPurgesExpiredAnswers) {
    IdempotencyDatabase db;
    const IdempotencyScope shortLived = with(kScope, &IdempotencyScope::key, "short");
    const IdempotencyScope longLived = with(kScope, &IdempotencyScope::key, "long");
    db.store(shortLived, "a", 201, 5s);
    db.store(longLived, "b", 201, 1h);
    db.clock.set(kKeyT0.addSeconds(5));
    db.store(kScope, "c");

    std::vector<std::string> bodies;
    for (const IdempotencyKeyRow& row : db.rows())
        bodies.push_back(row.responseBody);
    // rows() orders by key text, which says nothing about the order of the bodies.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"b", "c"}));
}

// The fingerprint is the digest as 64 lowercase hex digits. An empty body gets a real digest as
// well, not an empty fingerprint.
TEST(IdempotencyDao, FingerprintIsTheBodysSha256) {
    EXPECT_EQ(IdempotencyDao::fingerprintOf(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(IdempotencyDao::fingerprintOf("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kelmor::db
