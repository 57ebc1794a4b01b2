// The server's own cloud session kept in the platform secure storage: the access token, the
// refresh token and the access token's expiry. A cache in memory answers repeated reads, and
// concurrent reads of one key share one read of the storage, so the many cloud calls of a busy
// server do not each go to the storage. No stored value ever reaches a log line.
#pragma once

#include "server/auth/token_storage.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class SecureStorage;

namespace token_keys {
inline constexpr const char* kAccessToken = "kelmor.cloud.accessToken";
inline constexpr const char* kRefreshToken = "kelmor.cloud.refreshToken";
// ISO-8601 in UTC ("2026-03-01T09:05:09.120Z"); a text without a zone reads as local time.
inline constexpr const char* kAccessExpiry = "kelmor.cloud.accessExpiry";
}  // namespace token_keys

// Made with std::make_shared: a read of the storage keeps the store alive until it ends.
class SecureTokenStorage final : public QObject,
                                 public TokenStorage,
                                 public std::enable_shared_from_this<SecureTokenStorage> {
    Q_OBJECT
public:
    explicit SecureTokenStorage(std::shared_ptr<SecureStorage> storage);
    ~SecureTokenStorage() override;
    SecureTokenStorage(const SecureTokenStorage&) = delete;
    SecureTokenStorage& operator=(const SecureTokenStorage&) = delete;

    // None when absent, or when the storage could not be read (logged; the next read retries).
    QCoro::Task<std::optional<std::string>> readAccessToken() override;
    QCoro::Task<std::optional<std::string>> readRefreshToken();
    // As a local time; none when absent or when the stored text is not an ISO-8601 date-time.
    QCoro::Task<std::optional<DateTime>> readAccessExpiry() override;

    // Stores the three in one step of the storage: all of them or, when the storage fails (its
    // error reaches the caller), none of them and the cache as it was.
    QCoro::Task<void> writeTokens(std::string accessToken, std::string refreshToken,
                                  DateTime expiry);
    // Forgets the cached values and deletes the three keys; a failed delete is logged and the
    // next one runs. Never fails.
    QCoro::Task<void> clear() override;

    // Whether the server holds a cloud session: an access token is stored. Nothing that needs
    // the session may be asked of the cloud while it holds none.
    QCoro::Task<bool> sessionHeld();

signals:
    // After every store of tokens (true: a sign-in or a refresh) and every clear (false: a
    // sign-out, or a session the cloud refused).
    void sessionChanged(bool held);

private:
    struct PendingRead;
    QCoro::Task<std::optional<std::string>> cachedRead(std::string key);
    static QCoro::Task<void> readFromStorage(std::shared_ptr<SecureTokenStorage> self,
                                             std::string key, std::shared_ptr<PendingRead> pending);
    // What the cache says from here on differs from anything read before: reads still running
    // neither fill the cache nor are joined by new readers.
    void startNewGeneration();

    std::shared_ptr<SecureStorage> storage_;
    // A key with no value is known to be absent.
    std::map<std::string, std::optional<std::string>> cache_;
    std::map<std::string, std::shared_ptr<PendingRead>> inFlight_;
    std::uint64_t generation_ = 0;
};

}  // namespace kelmor
