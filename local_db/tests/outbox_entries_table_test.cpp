#include "local_db/src/tables/outbox_entries_table.h"

#include "local_db/src/dao/outbox_dao.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

bool isUuidV4(const std::string& text) {
    const QUuid uuid = QUuid::fromString(QString::fromStdString(text));
    return text.size() == 36 && !uuid.isNull() && uuid.version() == QUuid::Random;
}

TEST(OutboxEntriesTable, EnqueueKeepsTheGivenKeyAndOtherwiseMakesAFreshUuid) {
    EXPECT_EQ(outbox::idempotencyKeyForEnqueue(std::string("req-42")), "req-42");
    EXPECT_EQ(outbox::idempotencyKeyForEnqueue(std::string(" req-42 ")), " req-42 ");

    // Without a usable key each entry gets its own random key, never one derived from its id,
    // which would repeat after the database is recreated.
    struct Case {
        const char* name;
        std::optional<std::string> given;
    };
    for (const Case& tc : {Case{"none", std::nullopt}, Case{"empty", std::string()},
                           Case{"blank", std::string(" \t ")}}) {
        SCOPED_TRACE(tc.name);
        const std::string first = outbox::idempotencyKeyForEnqueue(tc.given);
        const std::string second = outbox::idempotencyKeyForEnqueue(tc.given);
        EXPECT_TRUE(isUuidV4(first)) << first;
        EXPECT_TRUE(isUuidV4(second)) << second;
        EXPECT_NE(first, second);
        EXPECT_FALSE(first.starts_with("outbox-"));
    }
}

}  // namespace
}  // namespace kelmor::db
