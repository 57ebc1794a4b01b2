/*
 * Stores the answer to a write request as one row whose key text is composed of netstrings: four
 * scope fields, the fingerprint, then the header pairs. Since the scope comes first, store and
 * lookup reach its row through a key range without knowing what follows. Both build that range
 * with the same two helpers, and reading takes the key apart again in the order storedKey wrote
 * it.
 */
#include "local_db/src/dao/idempotency_dao.h"

#include "local_db/src/sqlite/db.h"
#include "local_db/src/sqlite/statement.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <string>
#include <vector>

namespace kelmor::db {

namespace {

// The length counts bytes, so a part may itself hold colons or commas: "a,b" becomes "3:a,b," and
// still reads back as one part.
void appendNetstring(std::string& out, std::string_view part) {
    out += std::to_string(part.size());
    out += ':';
    out += part;
    out += ',';
}

// Never empty, as four empty fields still give "0:,0:,0:,0:,"; upperBound relies on that when it
// touches the last character. The field order is part of the stored format, so changing it would
// hide the rows already written.
std::string scopePrefix(const IdempotencyScope& scope) {
    std::string prefix;
    for (const std::string* part : {&scope.deviceId, &scope.method, &scope.path, &scope.key})
        appendNetstring(prefix, *part);
    return prefix;
}

// The keys that begin with prefix are those in [prefix, bound): prefix ends in ',' and the
// bound is the same text ending in the next character instead.
std::string upperBound(std::string prefix) {
    // For example "3:abc," becomes "3:abc-", which sorts after every text that starts with
    // "3:abc,".
    prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
}

// The netstrings of a text, in order; reading stops at the first malformed one.
std::vector<std::string> netstrings(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || colon == 0) break;
        std::size_t length = 0;
        for (const char c : text.substr(0, colon)) {
            if (c < '0' || c > '9') return parts;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // The content and its closing comma must both be there: "3:ab," has 5 bytes but needs 1 +
        // 1 + 3 + 1 = 6, so reading stops and the parts before it are kept.
        if (text.size() < colon + 1 + length + 1 || text[colon + 1 + length] != ',') break;
        parts.emplace_back(text.substr(colon + 1, length));
        text.remove_prefix(colon + 1 + length + 1);
    }
    return parts;
}

}  // namespace

void IdempotencyDao::store(Db& db, const IdempotencyScope& scope, std::string_view responseBody,
                           std::int64_t statusCode, std::chrono::seconds lifetime,
                           std::string_view requestFingerprint,
                           const AnswerHeaders& headers) const {
    // One reading of the clock serves the cleanup, createdAt and expiresAt, so the lifetime is
    // exactly their difference.
    const DateTime now = clock_->now();
    const std::string prefix = scopePrefix(scope);
    const IdempotencyKeysCompanion answer = IdempotencyKeysCompanion::insert({
        .key = storedKey(scope, requestFingerprint, headers),
        .method = scope.method,
        .path = scope.path,
        .statusCode = statusCode,
        .responseBody = responseBody,
        .createdAt = now,
        .expiresAt = now.addSeconds(lifetime.count()),
    });
    // The key also holds the fingerprint and headers, so replacing by key alone would leave a row
    // of the same scope that differs in either. Deleting the range first removes it, and the
    // transaction keeps the old answer if the insert fails.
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
    // After the scope: the fingerprint, then the headers' names and values in pairs.
    std::vector<std::string> parts = netstrings(std::string_view(row->key).substr(prefix.size()));
    StoredIdempotentAnswer answer{std::move(*row), parts.empty() ? std::string() : parts[0], {}};
    // Index 0 is the fingerprint, so pairs start at 1; a name left without its value at the end is
    // dropped.
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2)
        answer.headers.emplace_back(std::move(parts[i]), std::move(parts[i + 1]));
    return answer;
}

std::vector<std::pair<std::string, std::int64_t>> IdempotencyDao::liveScopes(Db& db) const {
    std::vector<std::pair<std::string, std::int64_t>> scopes;
    Statement st = db.query("SELECT \"key\", expires_at FROM idempotency_keys WHERE expires_at > ?",
                            clock_->now());
    while (st.step()) {
        // A key that does not begin with a whole scope is found by no lookup either.
        const std::vector<std::string> parts = netstrings(st.textViewAt(0));
        // Four parts make a scope; the fingerprint and headers after them are ignored.
        if (parts.size() < 4) continue;
        std::string scope;
        for (int i = 0; i < 4; ++i)
            appendNetstring(scope, parts[i]);
        scopes.emplace_back(std::move(scope), st.int64At(1));
    }
    return scopes;
}

std::string IdempotencyDao::scopeText(const IdempotencyScope& scope) {
    return scopePrefix(scope);
}

std::string IdempotencyDao::fingerprintOf(std::string_view requestBody) {
    return QCryptographicHash::hash(
               QByteArrayView(requestBody.data(), static_cast<qsizetype>(requestBody.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string IdempotencyDao::storedKey(const IdempotencyScope& scope, std::string_view fingerprint,
                                      const AnswerHeaders& headers) {
    std::string key = scopePrefix(scope);
    appendNetstring(key, fingerprint);
    for (const auto& [name, value] : headers) {
        appendNetstring(key, name);
        appendNetstring(key, value);
    }
    return key;
}

}  // namespace kelmor::db
