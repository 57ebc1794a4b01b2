/*
 * Reads and writes three entries of the secure storage through coroutines and caches nothing, so
 * each call asks the storage again. Both key reads go through readOrNone, which turns a storage
 * failure into none, whereas a failed write reaches the caller as an exception. readKeyForClient
 * puts the two reads in order of precedence, and storeBoundKey ends a binding by replacing the
 * pending entry with the stored one.
 */
#include "fiscal_client/fds/fds_secret_store.h"

#include "core/utils/logger.h"
#include "platform/secure_storage.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>
#include <exception>
#include <utility>
#include <vector>

namespace kelmor {

namespace {
const Logger kFdsSecretLog{"fds_secret_store"};
}  // namespace

FdsSecretStore::FdsSecretStore(std::shared_ptr<SecureStorage> storage)
    : storage_(std::move(storage)) {}

std::string FdsSecretStore::generateSecretKey() {
    // Eight 32-bit words give 8 * 4 = 32 bytes. Their byte order does not matter, since every byte
    // is random.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    // The length is passed explicitly, so a zero byte among the random ones does not end the data
    // early.
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()),
                           static_cast<qsizetype>(sizeof words));
    return bytes.toHex().toStdString();
}

std::string FdsSecretStore::fingerprintOf(std::string_view key) {
    const QByteArray text(key.data(), static_cast<qsizetype>(key.size()));
    // Hashes the text and not the bytes it encodes, so the same key in upper-case hex would have
    // another fingerprint. Eight digits are 4 of the 32 digest bytes: enough to tell keys apart in
    // a log, not a proof that two are equal.
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(8).toStdString();
}

QCoro::Task<std::optional<std::string>> FdsSecretStore::readOrNone(std::string key,
                                                                   const char* what) {
    std::string error;
    try {
        auto reading = storage_->read(std::move(key));
        std::optional<std::string> value = co_await std::move(reading);
        // An empty entry counts as no key, so callers need only test whether the optional is set.
        if (value && value->empty()) value.reset();
        co_return value;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The storage's error names the store and the cause, never a value.
    kFdsSecretLog.warning(std::string(what) + " xato: " + error);
    co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> FdsSecretStore::readSecretKey() {
    auto reading = readOrNone(kSecretKeyKey, "readSecretKey");
    std::optional<std::string> key = co_await std::move(reading);
    co_return key;
}

QCoro::Task<std::optional<std::string>> FdsSecretStore::readPendingSecretKey() {
    auto reading = readOrNone(kPendingSecretKeyKey, "readPendingSecretKey");
    std::optional<std::string> key = co_await std::move(reading);
    co_return key;
}

QCoro::Task<std::optional<std::string>> FdsSecretStore::readKeyForClient() {
    // A failed read of the pending entry also comes back as none, so the stored key is then tried
    // just as if nothing were pending.
    auto readingPending = readPendingSecretKey();
    std::optional<std::string> pending = co_await std::move(readingPending);
    if (pending) {
        kFdsSecretLog.warning("FDS kaliti oxirgi bog'lashdan saqlanmay qolgan (" +
                              fingerprintOf(*pending) + ") — shu kalit ishlatiladi");
        co_return pending;
    }
    auto readingStored = readSecretKey();
    std::optional<std::string> stored = co_await std::move(readingStored);
    co_return stored;
}

QCoro::Task<std::optional<std::string>> FdsSecretStore::fingerprint() {
    // Looks at the stored key alone. While a pending key exists, readKeyForClient may hand out a
    // different key from the one shown here.
    auto reading = readSecretKey();
    const std::optional<std::string> key = co_await std::move(reading);
    if (!key) co_return std::nullopt;
    co_return fingerprintOf(*key);
}

QCoro::Task<void> FdsSecretStore::writePendingSecretKey(std::string key) {
    // A storage failure passes to the caller, who can then stop before binding the drive to a key
    // that was not kept.
    auto writing = storage_->write(kPendingSecretKeyKey, std::move(key));
    co_await std::move(writing);
}

QCoro::Task<void> FdsSecretStore::removePendingSecretKey() {
    auto removing = storage_->remove(kPendingSecretKeyKey);
    co_await std::move(removing);
}

QCoro::Task<void> FdsSecretStore::storeBoundKey(std::string key, std::string factoryId) {
    // Both entries go in one writeAll call, and the pending key is untouched until it succeeds. If
    // it throws, the pending entry remains and readKeyForClient still finds the key.
    std::vector<std::pair<std::string, std::string>> items;
    items.emplace_back(kSecretKeyKey, std::move(key));
    items.emplace_back(kFactoryIdKey, std::move(factoryId));
    auto writing = storage_->writeAll(std::move(items));
    co_await std::move(writing);
    std::string error;
    // The key is already stored at this point, so a failed removal must not make the binding look
    // failed. A leftover pending entry keeps taking precedence in readKeyForClient until it is
    // removed or overwritten.
    try {
        auto removing = storage_->remove(kPendingSecretKeyKey);
        co_await std::move(removing);
        co_return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    kFdsSecretLog.warning("pending FDS kaliti o'chirilmadi: " + error);
}

QCoro::Task<void> FdsSecretStore::writeSecretKey(std::string key) {
    // Leaves the pending entry alone; if there is one, readKeyForClient still prefers it to the
    // key written here.
    auto writing = storage_->write(kSecretKeyKey, std::move(key));
    co_await std::move(writing);
}

QCoro::Task<void> FdsSecretStore::writeFactoryId(std::string factoryId) {
    auto writing = storage_->write(kFactoryIdKey, std::move(factoryId));
    co_await std::move(writing);
}

}  // namespace kelmor
