// A secure-storage read that takes an unreadable store for an empty one, saying so once.
#include "server/core/services/read_secret_or_none.h"

#include "platform/in_memory_secure_storage.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace kelmor;

namespace {

// Warnings listens to the log for as long as it lives and keeps the records of one logger name,
// the name readToken passes to readSecretOrNone. The tests set up an in-memory storage, read the
// token through readToken, and check the value together with the records collected.
struct Warnings {
    std::vector<LogRecord> records;
    // The callback holds this, so the object must stay where it was built until the destructor
    // unsubscribes. records is declared first and therefore exists before a record can arrive.
    logging::SinkId sink = logging::subscribe([this](const LogRecord& r) {
        if (r.logger == "read_secret_test") records.push_back(r);
    });
    ~Warnings() { logging::unsubscribe(sink); }
};

std::optional<std::string> readToken(SecureStorage& storage) {
    return test::runTask(
        readSecretOrNone(storage, "kelmor.cloud.accessToken", Logger{"read_secret_test"},
                         "secure token read failed for kelmor.cloud.accessToken: "));
}

}  // namespace

TEST(ReadSecretOrNone, AFailedReadAnswersNoneWithOneWarningAndTheNextReadTriesAgain) {
    // Lets warnings through whatever level an earlier test left behind.
    logging::setRootLevel(LogLevel::Info);
    Warnings warnings;
    InMemorySecureStorage storage(
        std::map<std::string, std::string>{{"kelmor.cloud.accessToken", "access-secret"}});
    storage.failReads("the secure storage file /x cannot be read: not valid JSON (at byte 3)");

    EXPECT_EQ(readToken(storage), std::nullopt);
    ASSERT_EQ(warnings.records.size(), 1u);
    const LogRecord& warning = warnings.records.front();
    EXPECT_EQ(warning.level, LogLevel::Warning);
    // The message is the caller's prefix followed by the storage's error, while the error field
    // carries that error alone.
    EXPECT_EQ(warning.message, "secure token read failed for kelmor.cloud.accessToken: the secure "
                               "storage file /x cannot be read: not valid JSON (at byte 3)");
    EXPECT_EQ(warning.error,
              "the secure storage file /x cannot be read: not valid JSON (at byte 3)");

    // Ends the failure. The good read that follows adds no record, so the count stays at one.
    storage.failReads(std::nullopt);
    EXPECT_EQ(readToken(storage), "access-secret");
    EXPECT_EQ(warnings.records.size(), 1u);
}

TEST(ReadSecretOrNone, AnAbsentKeyIsNoneWithoutAWarning) {
    logging::setRootLevel(LogLevel::Info);
    Warnings warnings;
    InMemorySecureStorage storage;
    EXPECT_EQ(readToken(storage), std::nullopt);
    EXPECT_TRUE(warnings.records.empty());
}
