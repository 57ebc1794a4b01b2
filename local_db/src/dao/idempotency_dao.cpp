#include "local_db/src/dao/idempotency_dao.h"

#include "local_db/src/sqlite/db.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <string>

namespace kelmor::db {

namespace {

void appendNetstring(std::string& out, std::string_view part) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
    out += ',';
}

std::string scopePrefix(const IdempotencyScope& scope) {
    std::string prefix;
    for (const std::string* part : {&scope.deviceId, &scope.method, &scope.path, &scope.key})
        appendNetstring(prefix, *part);
    return prefix;
}

// The keys that begin with prefix are those in [prefix, bound): prefix ends in ',' and the
// bound is the same text ending in the next character instead.
std::string upperBound(std::string prefix) {
    prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
}

// A stored key is the scope's prefix followed by "<length>:<fingerprint>,".
std::string fingerprintAfter(std::string_view storedKey, std::size_t prefixLength) {
    const std::string_view rest = storedKey.substr(prefixLength);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.size() < colon + 2) return {};
    return std::string(rest.substr(colon + 1, rest.size() - colon - 2));
}

}  // namespace

void IdempotencyDao::store(Db& db, const IdempotencyScope& scope, std::string_view responseBody,
                           std::int64_t statusCode, std::chrono::seconds lifetime,
                           std::string_view requestFingerprint) const {
    const DateTime now = clock_->now();
    const std::string prefix = scopePrefix(scope);
    const IdempotencyKeysCompanion answer = IdempotencyKeysCompanion::insert({
        .key = storedKey(scope, requestFingerprint),
        .method = scope.method,
        .path = scope.path,
        .statusCode = statusCode,
        .responseBody = responseBody,
        .createdAt = now,
        .expiresAt = now.addSeconds(lifetime.count()),
    });
    db.transaction([&](Db& c) {
        // The expired rows, and the scope's answer to a request with another body.
        c.execute("DELETE FROM idempotency_keys WHERE expires_at <= ?1 OR (\"key\" >= ?2 AND "
                  "\"key\" < ?3)",
                  now, prefix, upperBound(prefix));
        IdempotencyKeysTable::insertOrReplace(c, answer);
    });
}

std::optional<StoredIdempotentAnswer> IdempotencyDao::lookup(Db& db,
                                                             const IdempotencyScope& scope) const {
    const std::string prefix = scopePrefix(scope);
    std::optional<IdempotencyKeyRow> row = IdempotencyKeysTable::selectOne(
        db,
        "WHERE \"key\" >= ? AND \"key\" < ? AND expires_at > ? ORDER BY created_at DESC, "
        "rowid DESC LIMIT 1",
        prefix, upperBound(prefix), clock_->now());
    if (!row) return std::nullopt;
    std::string fingerprint = fingerprintAfter(row->key, prefix.size());
    return StoredIdempotentAnswer{std::move(*row), std::move(fingerprint)};
}

std::string IdempotencyDao::fingerprintOf(std::string_view requestBody) {
    return QCryptographicHash::hash(
               QByteArrayView(requestBody.data(), static_cast<qsizetype>(requestBody.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string IdempotencyDao::storedKey(const IdempotencyScope& scope, std::string_view fingerprint) {
    std::string key = scopePrefix(scope);
    appendNetstring(key, fingerprint);
    return key;
}

}  // namespace kelmor::db
