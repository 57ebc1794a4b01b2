/*
 * Answers token reads from an in-memory map and goes to the platform's secure storage only for a
 * key the map does not know. The first reader of such a key starts one storage read, later readers
 * wait on the same latch, and all of them get the value that read settles on. A generation counter
 * ties reads to writes: storing or clearing tokens raises it, and a read that began under an older
 * number may still answer its waiters but may not fill the cache. The maps and the counter have no
 * lock, so the work belongs on the event loop, where control changes hands only at a co_await.
 */
#include "server/auth/secure_token_storage.h"

#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "platform/secure_storage.h"
#include "server/core/async_latch.h"

#include <array>
#include <exception>
#include <utility>
#include <vector>

namespace kelmor {

namespace {
const Logger kSecureTokenStorageLog{"server.secure_tokens"};

// The keys clear() deletes, in this order. A key added to token_keys must be added here too, or
// its value survives a sign-out.
constexpr std::array<const char*, 3> kTokenKeys{token_keys::kAccessToken, token_keys::kRefreshToken,
                                                token_keys::kAccessExpiry};
}  // namespace

// One storage read in progress, owned jointly by the in-flight map, the coroutine that reads and
// every waiting caller. It therefore outlives its removal from the map, and the waiters can still
// collect the value.
struct SecureTokenStorage::PendingRead {
    std::uint64_t generation = 0;
    AsyncLatch done;
    std::optional<std::string> value;  // what every caller of this read is answered
};

SecureTokenStorage::SecureTokenStorage(std::shared_ptr<SecureStorage> storage)
    : storage_(std::move(storage)) {}

SecureTokenStorage::~SecureTokenStorage() = default;

QCoro::Task<std::optional<std::string>> SecureTokenStorage::readAccessToken() {
    return cachedRead(token_keys::kAccessToken);
}

QCoro::Task<std::optional<std::string>> SecureTokenStorage::readRefreshToken() {
    return cachedRead(token_keys::kRefreshToken);
}

QCoro::Task<std::optional<DateTime>> SecureTokenStorage::readAccessExpiry() {
    // The cache holds the stored text, not the parsed time, so it is parsed on each call. Text
    // that does not parse stays cached and gives none until tokens are written or cleared.
    const std::optional<std::string> text = co_await cachedRead(token_keys::kAccessExpiry);
    if (!text) co_return std::nullopt;
    const std::optional<DateTime> expiry = DateTime::tryParseIso(*text);
    if (!expiry) co_return std::nullopt;
    co_return expiry->toLocal();
}

QCoro::Task<std::optional<std::string>> SecureTokenStorage::cachedRead(std::string key) {
    assertOnEventLoop();
    // A cached entry without a value is a hit as well: the key is known to be absent, and the
    // storage is not asked again.
    if (const auto cached = cache_.find(key); cached != cache_.end())
        co_return std::optional<std::string>(cached->second);
    std::shared_ptr<PendingRead> pending;
    if (const auto running = inFlight_.find(key); running != inFlight_.end()) {
        pending = running->second;
    } else {
        pending = std::make_shared<PendingRead>();
        pending->generation = generation_;
        // Entered before the read starts, because the coroutine runs at once up to its first
        // suspension. If it ended there, an entry added afterwards would stay in the map with
        // nobody left to remove it.
        inFlight_.emplace(key, pending);
        readFromStorage(shared_from_this(), key, pending);
    }
    co_await pending->done.wait();
    co_return std::optional<std::string>(pending->value);
}

QCoro::Task<void> SecureTokenStorage::readFromStorage(std::shared_ptr<SecureTokenStorage> self,
                                                      std::string key,
                                                      std::shared_ptr<PendingRead> pending) {
    std::optional<std::string> value;
    bool read = false;
    try {
        value = co_await self->storage_->read(key);
        read = true;
    } catch (const std::exception& e) {
        kSecureTokenStorageLog.warning("secure token read failed for " + key + ": " + e.what(),
                                       e.what());
    } catch (...) {
        kSecureTokenStorageLog.warning("secure token read failed for " + key + ": unknown error",
                                       "unknown error");
    }
    // After a new generation the same key may already belong to a younger read, so only this
    // read's own entry is removed.
    if (const auto it = self->inFlight_.find(key);
        it != self->inFlight_.end() && it->second == pending)
        self->inFlight_.erase(it);
    // A failure is not put in the cache, where an entry without a value would mean that the key is
    // absent.
    if (!read) {
        pending->value = std::nullopt;
    } else if (pending->generation == self->generation_) {
        self->cache_.insert_or_assign(key, value);
        pending->value = std::move(value);
    } else {
        // Tokens were written or cleared while this read ran: what it found may be the old
        // token, which must not come back. The callers get what the store holds now as far as
        // it is known, else nothing.
        const auto now = self->cache_.find(key);
        // For example, a read starts in generation 4 and writeTokens makes it 5 and caches the new
        // token: the waiters get that new token. If clear() ran instead, the cache is empty and
        // they get none.
        pending->value = now != self->cache_.end() ? now->second : std::nullopt;
    }
    pending->done.open();
}

// Emptying the map cancels nothing: the reads go on and open their latches, but a new reader of
// the key starts its own.
void SecureTokenStorage::startNewGeneration() {
    ++generation_;
    inFlight_.clear();
}

QCoro::Task<void> SecureTokenStorage::writeTokens(std::string accessToken, std::string refreshToken,
                                                  DateTime expiry) {
    assertOnEventLoop();
    // UTC, so that the instant reads back the same across a change of the machine's zone or
    // daylight-saving time.
    std::string expiryText = expiry.toUtc().toIsoString();
    std::vector<std::pair<std::string, std::string>> items{
        {token_keys::kAccessToken, accessToken},
        {token_keys::kRefreshToken, refreshToken},
        {token_keys::kAccessExpiry, expiryText}};
    // A throw leaves the coroutine here, before the generation, the cache or the signal is
    // touched. Reads that end during this wait may still cache old values; the three assignments
    // below replace them.
    co_await storage_->writeAll(std::move(items));
    startNewGeneration();
    cache_.insert_or_assign(token_keys::kAccessToken, std::move(accessToken));
    cache_.insert_or_assign(token_keys::kRefreshToken, std::move(refreshToken));
    cache_.insert_or_assign(token_keys::kAccessExpiry, std::move(expiryText));
    // Sent after the cache is filled, so a slot that reads the tokens finds the new ones.
    emit sessionChanged(true);
}

QCoro::Task<void> SecureTokenStorage::clear() {
    assertOnEventLoop();
    // Emptied before the first delete is awaited, so no reader is served the old tokens from
    // memory meanwhile.
    cache_.clear();
    startNewGeneration();
    for (const char* key : kTokenKeys) {
        try {
            co_await storage_->remove(key);
        } catch (const std::exception& e) {
            kSecureTokenStorageLog.warning(
                std::string("secure token delete failed for ") + key + ": " + e.what(), e.what());
        } catch (...) {
            kSecureTokenStorageLog.warning(std::string("secure token delete failed for ") + key +
                                               ": unknown error",
                                           "unknown error");
        }
    }
    // A read that began between two deletes may have cached a value of a key deleted after it.
    cache_.clear();
    startNewGeneration();
    emit sessionChanged(false);
}

QCoro::Task<bool> SecureTokenStorage::sessionHeld() {
    QCoro::Task<std::optional<std::string>> reading = readAccessToken();
    const std::optional<std::string> token = co_await std::move(reading);
    // An access token stored as an empty text counts as no session.
    co_return token && !token->empty();
}

}  // namespace kelmor
