#include "server/core/services/database_idempotency_store.h"

#include "core/utils/date_time.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/idempotency_dao.h"
#include "local_db/src/database/app_database.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace kelmor {

namespace {
const Logger kDatabaseIdempotencyStoreLog{"rest.idempotency"};

// A hash is dropped only this long after its answer expired: the file's expiry of an answer is
// taken when the worker stores it, a little after the one this store is given.
constexpr std::int64_t kForgetAfterSeconds = 3600;
// The hashes are looked over for expired ones when they have doubled since the last time, and
// not below this many.
constexpr std::size_t kFirstSweepAt = 4096;

db::IdempotencyScope daoScope(const IdempotencyScope& s) {
    return {s.deviceId, s.method, s.path, s.key};
}

std::uint64_t hashOfScopeText(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

std::uint64_t hashOf(const IdempotencyScope& scope) {
    return hashOfScopeText(db::IdempotencyDao::scopeText(daoScope(scope)));
}
}  // namespace

struct DatabaseIdempotencyStore::Scopes {
    enum class Reading { notYet, underWay, done };
    Reading reading = Reading::notYet;
    // Scope hash → the latest expiry (epoch seconds) of an answer stored under it.
    std::unordered_map<std::uint64_t, std::int64_t> expiries;
    std::size_t sweepAt = kFirstSweepAt;

    void keep(std::uint64_t hash, std::int64_t expiresAt) {
        auto [it, added] = expiries.try_emplace(hash, expiresAt);
        if (!added) it->second = std::max(it->second, expiresAt);
    }

    void sweep(std::int64_t now) {
        if (expiries.size() < sweepAt) return;
        std::erase_if(expiries,
                      [now](const auto& e) { return e.second + kForgetAfterSeconds < now; });
        sweepAt = std::max(kFirstSweepAt, expiries.size() * 2);
    }
};

namespace {
// Reads the scopes of the answers in the file, on the reader: it sees every answer committed
// before it was asked, and the answers stored after that were kept as they were stored.
QCoro::Task<void> readStoredScopes(std::shared_ptr<db::AppDatabase> database,
                                   std::shared_ptr<DatabaseIdempotencyStore::Scopes> scopes) {
    using Reading = DatabaseIdempotencyStore::Scopes::Reading;
    try {
        auto read = [](db::Db& c) { return db::IdempotencyDao().liveScopes(c); };
        auto reading = database->read(read);
        const auto live = co_await std::move(reading);
        for (const auto& [text, expiresAt] : live)
            scopes->keep(hashOfScopeText(text), expiresAt);
        scopes->reading = Reading::done;
    } catch (...) {
        // Every lookup keeps asking the file; the next one tries the read again.
        scopes->reading = Reading::notYet;
        kDatabaseIdempotencyStoreLog.warning("Reading the stored idempotent answers' scopes failed",
                                             currentExceptionText());
    }
}
}  // namespace

DatabaseIdempotencyStore::DatabaseIdempotencyStore(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)), scopes_(std::make_shared<Scopes>()) {}

DatabaseIdempotencyStore::~DatabaseIdempotencyStore() = default;

bool DatabaseIdempotencyStore::knowsStoredScopes() const {
    return scopes_->reading == Scopes::Reading::done;
}

std::size_t DatabaseIdempotencyStore::keptScopes() const {
    return scopes_->expiries.size();
}

QCoro::Task<std::optional<IdempotentAnswer>>
DatabaseIdempotencyStore::lookup(IdempotencyScope scope, std::int64_t nowEpochSeconds) {
    switch (scopes_->reading) {
        case Scopes::Reading::done:
            if (!scopes_->expiries.contains(hashOf(scope))) co_return std::nullopt;
            break;
        case Scopes::Reading::notYet:
            scopes_->reading = Scopes::Reading::underWay;
            readStoredScopes(database_, scopes_);
            break;
        case Scopes::Reading::underWay: break;
    }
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
    // Kept before the write is queued: a lookup from now on asks the file, whatever the state
    // of the read of the stored scopes.
    scopes_->keep(hashOf(scope), answer.expiresAt);
    scopes_->sweep(DateTime::now().epochSeconds());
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

std::shared_ptr<AnswerInWrite> DatabaseIdempotencyStore::answerInWrite(
    const IdempotencyScope& scope, std::string requestFingerprint, std::chrono::seconds lifetime) {
    const std::int64_t now = DateTime::now().epochSeconds();
    // Kept before the write is queued, as store() does: once it commits, a retry must ask the
    // file.
    scopes_->keep(hashOf(scope), now + lifetime.count());
    scopes_->sweep(now);
    auto answer = std::make_shared<AnswerInWrite>();
    answer->scope = scope;
    answer->requestFingerprint = std::move(requestFingerprint);
    answer->lifetime = lifetime;
    return answer;
}

void storeAnswerInWrite(db::Db& c, AnswerInWrite& answer, std::string body) {
    static const db::AnswerHeaders kJson{{"content-type", "application/json"}};
    db::IdempotencyDao().store(c, daoScope(answer.scope), body, answer.status, answer.lifetime,
                               answer.requestFingerprint, kJson);
    answer.body = std::move(body);
    answer.stored = true;
}

}  // namespace kelmor
