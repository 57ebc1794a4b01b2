// The stored answers to write requests that carried an "Idempotency-Key", so that a retry is
// answered from the store instead of being run twice. An answer belongs to one scope (the calling
// device, the method, the path and the key as sent): another device reusing a key never gets
// this device's answer. Beside each answer sits the fingerprint of the request body that
// produced it, so that a reused key with a different body can be refused.
//
// The idempotency_keys columns keep their meaning, except `key`: it holds the scope, the
// fingerprint and the answer's header fields composed into one text (see storedKey); store keeps
// one row per scope. The LAN
// server's idempotency store maps onto lookup and store one to one (its answer's lifetime is
// expiresAt - createdAt).
#pragma once

#include "core/utils/clock.h"
#include "local_db/src/tables/idempotency_keys_table.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::db {

class Db;

// Who asked: the same fields the LAN server's idempotency stage scopes its answers by.
struct IdempotencyScope {
    std::string deviceId;  // "" when the request named no device
    std::string method;    // "POST", "PATCH", "PUT" or "DELETE"
    std::string path;      // without the query
    std::string key;       // the "Idempotency-Key" header as sent
    bool operator==(const IdempotencyScope&) const = default;
};

// An answer's header fields (name, value), in the order the answer had them.
using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;

// A live stored answer and the fingerprint of the request that produced it.
struct StoredIdempotentAnswer {
    IdempotencyKeyRow row;           // row.key is the composed stored key
    std::string requestFingerprint;  // as given to store
    AnswerHeaders headers;           // as given to store; none for rows stored without them
};

class IdempotencyDao {
public:
    // The clock must outlive the object (systemClock() does).
    explicit IdempotencyDao(const Clock& clock = systemClock()) : clock_(&clock) {}

    // Keeps the answer for the scope from now until now + lifetime, replacing the scope's
    // previous answer whatever its fingerprint. Rows whose expiry has passed are deleted in the
    // same transaction, so stored bodies do not pile up.
    void store(Db& db, const IdempotencyScope& scope, std::string_view responseBody,
               std::int64_t statusCode, std::chrono::seconds lifetime,
               std::string_view requestFingerprint, const AnswerHeaders& headers = {}) const;
    // The scope's answer whose expiry lies after the current whole second, or nothing.
    std::optional<StoredIdempotentAnswer> lookup(Db& db, const IdempotencyScope& scope) const;

    // The scope of every answer still live, as its scopeText, with the answer's expiry (epoch
    // seconds): what a store that remembers which scopes have an answer reads when it starts.
    std::vector<std::pair<std::string, std::int64_t>> liveScopes(Db& db) const;

    // The scope's four fields as netstrings: the text every stored key of the scope begins with.
    static std::string scopeText(const IdempotencyScope& scope);
    // The fingerprint of a request body: its SHA-256, lower-case hex.
    static std::string fingerprintOf(std::string_view requestBody);
    // The text stored in the key column: the scope's four fields, the fingerprint and then each
    // header's name and value as netstrings ("5:dev-1,4:POST,...,"), so that no two scopes share
    // a text and the scope's own prefix finds its row whatever follows it. The table has no
    // column of its own for the headers.
    static std::string storedKey(const IdempotencyScope& scope, std::string_view fingerprint,
                                 const AnswerHeaders& headers = {});

private:
    const Clock* clock_;
};

}  // namespace kelmor::db
