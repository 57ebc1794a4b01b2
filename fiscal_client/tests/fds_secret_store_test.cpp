// The FDS key's store over the in-memory secure storage: the keys it makes, their fingerprint,
// the steps of a binding and a storage that fails.
#include "fiscal_client/fds/fds_secret_store.h"

#include "platform/in_memory_secure_storage.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace kelmor {
namespace {

using test::runTask;

// Runs FdsSecretStore against an in-memory storage, finishing each coroutine with runTask before
// the next step. Keys come from the static generateSecretKey; a key is first written as pending,
// then storeBoundKey puts it in the stored slot together with a factory id. readSecretKey sees the
// stored slot only, while readKeyForClient prefers a pending key. Some tests compare the storage's
// whole item map, so a leftover or half-made write shows up as well as a wrong value.
bool isLowerHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(FdsSecretStore, KeysAre64LowerHexDigitsAndNeverRepeat) {
    std::set<std::string> keys;
    // The set drops duplicates, so a size of 1000 after 1000 inserts means that no two keys were
    // equal.
    for (int i = 0; i < 1000; ++i) {
        const std::string key = FdsSecretStore::generateSecretKey();
        ASSERT_EQ(key.size(), 64u);
        ASSERT_TRUE(isLowerHex(key)) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 1000u);
}

TEST(FdsSecretStore, TheFingerprintIsEightHexDigitsOfTheStoredKeyOnly) {
    auto storage = std::make_shared<InMemorySecureStorage>();
    FdsSecretStore store(storage);
    EXPECT_EQ(runTask(store.fingerprint()), std::nullopt);
    // An empty stored key counts as no key: the fingerprint stays none instead of becoming the
    // hash of an empty text.
    runTask(store.writeSecretKey(""));
    EXPECT_EQ(runTask(store.fingerprint()), std::nullopt);

    const std::string key = FdsSecretStore::generateSecretKey();
    runTask(store.writeSecretKey(key));
    const auto fingerprint = runTask(store.fingerprint());
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->size(), 8u);
    EXPECT_TRUE(isLowerHex(*fingerprint));
    // SHA-256("abc") begins ba7816bf.
    EXPECT_EQ(FdsSecretStore::fingerprintOf("abc"), "ba7816bf");
    EXPECT_EQ(*fingerprint, FdsSecretStore::fingerprintOf(key));
}

TEST(FdsSecretStore, AFailingReadIsWarnedAndGivesNone) {
    auto storage = std::make_shared<InMemorySecureStorage>(
        std::map<std::string, std::string>{{FdsSecretStore::kSecretKeyKey, std::string(64, 'b')}});
    // The key is already in the storage, so the none below can only come from the failing read,
    // not from a missing item.
    storage->failReads("secure storage: locked");
    FdsSecretStore store(storage);
    test::LogCapture log("fds_secret_store");
    EXPECT_EQ(runTask(store.readSecretKey()), std::nullopt);
    EXPECT_EQ(runTask(store.fingerprint()), std::nullopt);
    EXPECT_EQ(log.messages(LogLevel::Warning, "readSecretKey xato: ").front(),
              "readSecretKey xato: secure storage: locked");
}

TEST(FdsSecretStore, ABindingMovesThePendingKeyToTheStoredOneWithTheFactoryId) {
    auto storage = std::make_shared<InMemorySecureStorage>();
    FdsSecretStore store(storage);
    const std::string key = FdsSecretStore::generateSecretKey();
    runTask(store.writePendingSecretKey(key));
    // The pending key stays invisible to readSecretKey until the binding completes, yet a client
    // can already be given it.
    EXPECT_EQ(runTask(store.readSecretKey()), std::nullopt);
    EXPECT_EQ(runTask(store.readKeyForClient()), key);

    runTask(store.storeBoundKey(key, "FM1"));
    // Comparing the whole map also proves that the pending entry is gone once the key is bound.
    EXPECT_EQ(storage->items(),
              (std::map<std::string, std::string>{{FdsSecretStore::kFactoryIdKey, "FM1"},
                                                  {FdsSecretStore::kSecretKeyKey, key}}));
    EXPECT_EQ(runTask(store.readKeyForClient()), key);

    // A pending key left by a binding whose final write failed wins over the older one.
    const std::string newer = FdsSecretStore::generateSecretKey();
    runTask(store.writePendingSecretKey(newer));
    EXPECT_EQ(runTask(store.readKeyForClient()), newer);
    runTask(store.removePendingSecretKey());
    EXPECT_EQ(runTask(store.readKeyForClient()), key);
}

TEST(FdsSecretStore, AFailedFinalWriteChangesNothing) {
    auto storage = std::make_shared<InMemorySecureStorage>();
    FdsSecretStore store(storage);
    const std::string key = FdsSecretStore::generateSecretKey();
    runTask(store.writePendingSecretKey(key));
    // Writes start failing only after the pending key is in, so it is the one item present when
    // the final write throws.
    storage->failWrites("disk full");
    EXPECT_THROW(runTask(store.storeBoundKey(key, "FM1")), SecureStorageError);
    // Neither the factory id nor the stored key was left half written, and the pending key is
    // still there for another try.
    EXPECT_EQ(storage->items(),
              (std::map<std::string, std::string>{{FdsSecretStore::kPendingSecretKeyKey, key}}));
}

}  // namespace
}  // namespace kelmor
