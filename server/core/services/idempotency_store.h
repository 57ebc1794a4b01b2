// Where the idempotency stage keeps the answers of retried writes. An answer belongs to one
// scope: the calling device, the method, the path and the client's key, so two devices (or two
// routes) never see each other's answers. The database-backed store replaces the in-memory one.
#pragma once

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

struct IdempotencyScope {
    std::string deviceId;  // trimmed "X-Device-Id", "" when absent
    std::string method;
    std::string path;  // full path without the query
    std::string key;   // "Idempotency-Key" exactly as sent
    bool operator==(const IdempotencyScope&) const = default;
};

struct IdempotentAnswer {
    int status = 200;
    std::string body;
    // The answer's own header fields (content type, ETag, Location, …), replayed with it.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string requestFingerprint;  // SHA-256 of the request body, lower-case hex
    std::int64_t createdAt = 0;      // epoch seconds
    std::int64_t expiresAt = 0;      // epoch seconds
    bool operator==(const IdempotentAnswer&) const = default;
};

class IdempotencyStore {
public:
    virtual ~IdempotencyStore() = default;
    // The answer stored for the scope whose expiry lies after `nowEpochSeconds`, or none.
    virtual QCoro::Task<std::optional<IdempotentAnswer>> lookup(IdempotencyScope scope,
                                                                std::int64_t nowEpochSeconds) = 0;
    // Stores the answer, replacing one of the same scope.
    virtual QCoro::Task<void> store(IdempotencyScope scope, IdempotentAnswer answer) = 0;
};

}  // namespace kelmor
