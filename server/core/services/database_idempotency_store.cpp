#include "server/core/services/database_idempotency_store.h"

#include "local_db/src/dao/idempotency_dao.h"
#include "local_db/src/database/app_database.h"

#include <algorithm>
#include <chrono>

namespace kelmor {

namespace {
db::IdempotencyScope daoScope(const IdempotencyScope& s) {
    return {s.deviceId, s.method, s.path, s.key};
}
}  // namespace

DatabaseIdempotencyStore::DatabaseIdempotencyStore(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

QCoro::Task<std::optional<IdempotentAnswer>>
DatabaseIdempotencyStore::lookup(IdempotencyScope scope, std::int64_t nowEpochSeconds) {
    const db::IdempotencyScope key = daoScope(scope);
    auto read = [key](db::Db& c) { return db::IdempotencyDao().lookup(c, key); };
    auto found = co_await database_->run(read);
    if (!found) co_return std::nullopt;
    IdempotentAnswer answer;
    answer.status = static_cast<int>(found->row.statusCode);
    answer.body = std::move(found->row.responseBody);
    answer.requestFingerprint = std::move(found->requestFingerprint);
    answer.headers = std::move(found->headers);
    answer.createdAt = found->row.createdAt.epochSeconds();
    answer.expiresAt = found->row.expiresAt.epochSeconds();
    // The caller's clock has the last word, as with every other store.
    if (answer.expiresAt <= nowEpochSeconds) co_return std::nullopt;
    co_return answer;
}

QCoro::Task<void> DatabaseIdempotencyStore::store(IdempotencyScope scope, IdempotentAnswer answer) {
    const std::chrono::seconds lifetime(
        std::max<std::int64_t>(0, answer.expiresAt - answer.createdAt));
    const db::IdempotencyScope key = daoScope(scope);
    const std::string body = answer.body;
    const std::string fingerprint = answer.requestFingerprint;
    const int status = answer.status;
    const db::AnswerHeaders headers = answer.headers;
    auto write = [key, body, fingerprint, status, lifetime, headers](db::Db& c) {
        db::IdempotencyDao().store(c, key, body, status, lifetime, fingerprint, headers);
    };
    // A transaction, so that it shares its commit with the writes queued beside it instead of
    // costing one of its own after every write that is answered.
    co_await database_->transaction(write);
}

}  // namespace kelmor
