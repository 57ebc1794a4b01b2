// The cloud token store over a secure storage that counts and can slow down its operations: one
// storage read for concurrent reads of a key, the triple written in one step with the expiry in
// UTC, and a read that was running when the tokens were cleared never bringing them back.
#include "server/auth/secure_token_storage.h"

#include "platform/in_memory_secure_storage.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QCoroTimer>

#include <chrono>
#include <map>
#include <string>

using namespace kelmor;
using namespace std::chrono_literals;
using test::runTask;

namespace {

// The in-memory store behind operations that take `delay` to complete, counted per key.
class SlowSecureStorage final : public SecureStorage {
public:
    QCoro::Task<std::optional<std::string>> read(std::string key) override {
        ++reads[key];
        if (delay > 0ms) co_await QCoro::sleepFor(delay);
        co_return co_await inner.read(std::move(key));
    }
    QCoro::Task<void> write(std::string key, std::string value) override {
        ++writes;
        co_await inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<void> writeAll(std::vector<std::pair<std::string, std::string>> items) override {
        ++writes;
        if (delay > 0ms) co_await QCoro::sleepFor(delay);
        co_await inner.writeAll(std::move(items));
    }
    QCoro::Task<void> remove(std::string key) override {
        if (delay > 0ms) co_await QCoro::sleepFor(delay);
        co_await inner.remove(std::move(key));
    }

    InMemorySecureStorage inner;
    std::chrono::milliseconds delay{0};
    std::map<std::string, int> reads;
    int writes = 0;
};

struct StorageFixture {
    std::shared_ptr<SlowSecureStorage> secure = std::make_shared<SlowSecureStorage>();
    std::shared_ptr<SecureTokenStorage> tokens = std::make_shared<SecureTokenStorage>(secure);

    int readsOf(const char* key) { return secure->reads[key]; }
    std::optional<std::string> stored(const char* key) {
        const auto& items = secure->inner.items();
        const auto it = items.find(key);
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// 2026-03-01 13:05:09.120456 UTC, as a local time, with microseconds that a millisecond form
// would lose.
const DateTime kExpiry = DateTime::fromMicros(1'772'370'309'120'456);

}  // namespace

TEST(SecureTokenStorage, WrittenTokensReadBackToTheMicrosecondWithTheExpiryStoredInUtc) {
    StorageFixture s;
    runTask(s.tokens->writeTokens("access-1", "refresh-1", kExpiry));

    EXPECT_EQ(s.secure->writes, 1);  // the three in one step
    EXPECT_EQ(s.stored(token_keys::kAccessExpiry), kExpiry.toUtc().toIsoString());
    EXPECT_TRUE(s.stored(token_keys::kAccessExpiry)->ends_with("Z"));

    // From the cache, without a storage read, and from the storage by a fresh store.
    EXPECT_EQ(runTask(s.tokens->readAccessExpiry()), kExpiry);
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), "access-1");
    EXPECT_EQ(runTask(s.tokens->readRefreshToken()), "refresh-1");
    EXPECT_TRUE(s.secure->reads.empty());

    auto reread = std::make_shared<SecureTokenStorage>(s.secure);
    EXPECT_EQ(runTask(reread->readAccessExpiry()), kExpiry);
    EXPECT_EQ(runTask(reread->readRefreshToken()), "refresh-1");
}

TEST(SecureTokenStorage, StoredExpiryTexts) {
    struct Case {
        const char* text;
        std::optional<DateTime> expected;
    };
    const DateTime localWallClock =
        dateTimeFromFields(DateTimeFields{2026, 3, 1, 14, 5, 9, 120'000}, false);
    for (const Case& c : {
             Case{"2026-03-01T09:05:09.120456Z", DateTime::fromMicros(1'772'355'909'120'456)},
             // The form written before the expiry was kept in UTC: a local wall-clock time.
             Case{"2026-03-01T14:05:09.120", localWallClock},
             Case{"not a time", std::nullopt},
             Case{"", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        StorageFixture s;
        runTask(s.secure->inner.write(token_keys::kAccessExpiry, c.text));
        const std::optional<DateTime> read = runTask(s.tokens->readAccessExpiry());
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (read) {
            EXPECT_EQ(read->micros, c.expected->micros);
            EXPECT_FALSE(read->isUtc());
        }
    }
}

TEST(SecureTokenStorage, ConcurrentReadsOfOneKeyMakeOneStorageRead) {
    StorageFixture s;
    runTask(s.secure->inner.write(token_keys::kAccessToken, "access-1"));
    s.secure->delay = 50ms;

    auto first = s.tokens->readAccessToken();
    auto second = s.tokens->readAccessToken();
    auto other = s.tokens->readRefreshToken();
    EXPECT_EQ(runTask(std::move(first)), "access-1");
    EXPECT_EQ(runTask(std::move(second)), "access-1");
    EXPECT_EQ(runTask(std::move(other)), std::nullopt);
    EXPECT_EQ(s.readsOf(token_keys::kAccessToken), 1);
    EXPECT_EQ(s.readsOf(token_keys::kRefreshToken), 1);

    // Known values and known absences are answered from memory until the tokens change.
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), "access-1");
    EXPECT_EQ(runTask(s.tokens->readRefreshToken()), std::nullopt);
    EXPECT_EQ(s.readsOf(token_keys::kAccessToken), 1);
    EXPECT_EQ(s.readsOf(token_keys::kRefreshToken), 1);

    runTask(s.tokens->clear());
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), std::nullopt);
    EXPECT_EQ(s.readsOf(token_keys::kAccessToken), 2);
}

TEST(SecureTokenStorage, AReadRunningWhileTheTokensAreClearedNeverBringsThemBack) {
    StorageFixture s;
    runTask(s.secure->inner.write(token_keys::kAccessToken, "access-old"));
    s.secure->delay = 80ms;

    // The read finds the old token in the storage before the deletes reach it.
    auto running = s.tokens->readAccessToken();
    test::spinFor(10);
    s.secure->delay = 0ms;
    runTask(s.tokens->clear());
    EXPECT_EQ(s.stored(token_keys::kAccessToken), std::nullopt);

    EXPECT_EQ(runTask(std::move(running)), std::nullopt);
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), std::nullopt);
    EXPECT_EQ(s.readsOf(token_keys::kAccessToken), 2);  // the cache did not keep the old token
}

TEST(SecureTokenStorage, AReadRunningWhileNewTokensAreWrittenAnswersTheNewOnes) {
    StorageFixture s;
    runTask(s.secure->inner.write(token_keys::kAccessToken, "access-old"));
    s.secure->delay = 80ms;
    auto running = s.tokens->readAccessToken();
    test::spinFor(10);
    s.secure->delay = 0ms;
    runTask(s.tokens->writeTokens("access-new", "refresh-new", kExpiry));

    EXPECT_EQ(runTask(std::move(running)), "access-new");
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), "access-new");
}

TEST(SecureTokenStorage, AFailedWriteChangesNeitherTheStorageNorTheCache) {
    StorageFixture s;
    runTask(s.tokens->writeTokens("access-1", "refresh-1", kExpiry));
    s.secure->inner.failWrites("disk full (simulated)");

    EXPECT_THROW(runTask(s.tokens->writeTokens("access-2", "refresh-2", kExpiry.addSeconds(60))),
                 SecureStorageError);
    EXPECT_EQ(s.stored(token_keys::kAccessToken), "access-1");
    EXPECT_EQ(s.stored(token_keys::kRefreshToken), "refresh-1");
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), "access-1");
    EXPECT_EQ(runTask(s.tokens->readAccessExpiry()), kExpiry);
}

TEST(SecureTokenStorage, AFailedReadAnswersNoneAndTheNextReadTriesAgain) {
    StorageFixture s;
    runTask(s.secure->inner.write(token_keys::kAccessToken, "access-1"));
    test::LogCapture log("server.secure_tokens");
    s.secure->inner.failReads("locked (simulated)");

    EXPECT_EQ(runTask(s.tokens->readAccessToken()), std::nullopt);
    const auto warnings = log.messages(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "secure token read failed for kelmor.cloud.accessToken: locked "
                           "(simulated)");

    s.secure->inner.failReads(std::nullopt);
    EXPECT_EQ(runTask(s.tokens->readAccessToken()), "access-1");
    EXPECT_EQ(s.readsOf(token_keys::kAccessToken), 2);
}

TEST(SecureTokenStorage, ClearDeletesEveryKeyItCanAndNeverFails) {
    StorageFixture s;
    runTask(s.tokens->writeTokens("access-1", "refresh-1", kExpiry));
    runTask(s.secure->inner.write("kelmor.server.deviceId", "device-1"));
    {
        test::LogCapture log("server.secure_tokens");
        s.secure->inner.failWrites("read-only (simulated)");
        EXPECT_NO_THROW(runTask(s.tokens->clear()));
        EXPECT_EQ(log.messages(LogLevel::Warning, "secure token delete failed for ").size(), 3u);
        // The cache is gone all the same: reads go to the storage, which still has them.
        EXPECT_EQ(runTask(s.tokens->readAccessToken()), "access-1");
    }
    s.secure->inner.failWrites(std::nullopt);
    runTask(s.tokens->clear());
    for (const char* key :
         {token_keys::kAccessToken, token_keys::kRefreshToken, token_keys::kAccessExpiry})
        EXPECT_EQ(s.stored(key), std::nullopt) << key;
    EXPECT_EQ(s.stored("kelmor.server.deviceId"), "device-1");
}
