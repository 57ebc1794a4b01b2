// Keeps the POS secret key of the FDS drive, and the factory id of the drive it is bound to,
// in the platform's secure storage: never in the preferences, the database or a log line;
// outside the storage it is shown only as its fingerprint.
//
// A new key is stored as pending before the drive is bound to it, and becomes the key (with
// the factory id, in one write) only once the binding succeeded: whatever step fails, some
// store still holds the key the drive may be bound to.
#pragma once

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class SecureStorage;

class FdsSecretStore {
public:
    static constexpr const char* kSecretKeyKey = "fds_secret_key";
    static constexpr const char* kPendingSecretKeyKey = "fds_secret_key_pending";
    static constexpr const char* kFactoryIdKey = "fds_factory_id";

    explicit FdsSecretStore(std::shared_ptr<SecureStorage> storage);

    // 32 bytes of the system's cryptographically secure generator as 64 lowercase hex digits.
    static std::string generateSecretKey();
    // The first 8 lowercase hex digits of the SHA-256 of the key's text.
    static std::string fingerprintOf(std::string_view key);

    // The stored key; none (after a warning) when the storage cannot be read.
    QCoro::Task<std::optional<std::string>> readSecretKey();
    // A key kept as pending: a binding whose outcome is not known yet (or whose final write
    // failed); none without one or when the storage cannot be read.
    QCoro::Task<std::optional<std::string>> readPendingSecretKey();
    // The key a new client should hold: a pending one (bound, but its final write failed)
    // before the stored one; none when neither is there or the storage cannot be read.
    QCoro::Task<std::optional<std::string>> readKeyForClient();
    // The fingerprint of the stored key; none without one.
    QCoro::Task<std::optional<std::string>> fingerprint();

    // The steps of a binding. Each raises SecureStorageError when the storage fails.
    QCoro::Task<void> writePendingSecretKey(std::string key);
    QCoro::Task<void> removePendingSecretKey();
    // The key and the factory id together, then the pending key removed (a failure of that
    // removal is only logged: the stored key is the same one).
    QCoro::Task<void> storeBoundKey(std::string key, std::string factoryId);

    QCoro::Task<void> writeSecretKey(std::string key);
    QCoro::Task<void> writeFactoryId(std::string factoryId);

private:
    QCoro::Task<std::optional<std::string>> readOrNone(std::string key, const char* what);

    std::shared_ptr<SecureStorage> storage_;
};

}  // namespace kelmor
