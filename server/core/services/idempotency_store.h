// Where the idempotency stage keeps the answers of retried writes. An answer belongs to one
// scope: the calling device, the method, the path and the client's key, so two devices (or two
// routes) never see each other's answers. The database-backed store replaces the in-memory one.
#pragma once

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The answer of a write that stores it inside its own transaction, so that the write and the
// answer its retry gets commit together: a crash between two commits could otherwise leave a
// write done and no answer for its retry, which would then write it again. The idempotency stage
// hands one to the route with a keyed request (HttpRequest::answerInWrite); a write that takes it
// stores its answer with it, and the stage then stores nothing itself. A write that does not
// leaves it unstored, and the stage stores the route's answer after it, as for every route.
struct AnswerInWrite {
    IdempotencyScope scope;
    std::string requestFingerprint;
    std::chrono::seconds lifetime{0};
    int status = 200;  // set by the route before the write: the status it answers with
    // Set by the route before the write, which calls it inside its transaction: the answer's
    // JSON text made from the written record's JSON text and its version. Only the route knows
    // the answer's shape; without a composer the write stores nothing.
    std::function<std::string(std::string_view recordText, std::int64_t version)> compose;
    // Set inside the write's transaction, on the database worker; read on the event loop once the
    // write has committed.
    bool stored = false;
    std::string body;  // the JSON answer, as stored
};

class IdempotencyStore {
public:
    virtual ~IdempotencyStore() = default;
    // For a store that keeps its answers in the database file: the answer a write may store in
    // its own transaction, its scope known to lookups from now on. None from any other store.
    virtual std::shared_ptr<AnswerInWrite> answerInWrite(const IdempotencyScope& /*scope*/,
                                                         std::string /*requestFingerprint*/,
                                                         std::chrono::seconds /*lifetime*/) {
        return nullptr;
    }
    // The answer stored for the scope whose expiry lies after `nowEpochSeconds`, or none.
    virtual QCoro::Task<std::optional<IdempotentAnswer>> lookup(IdempotencyScope scope,
                                                                std::int64_t nowEpochSeconds) = 0;
    // Stores the answer, replacing one of the same scope.
    virtual QCoro::Task<void> store(IdempotencyScope scope, IdempotentAnswer answer) = 0;
};

}  // namespace kelmor
