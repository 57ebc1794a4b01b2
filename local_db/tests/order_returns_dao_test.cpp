/*
 * Checks how order returns are stored once per request, read back, listed, summed by cashier
 * session and marked as synced, and how their line text is decoded. Most tests build a row with
 * returnOf, insert it through ReturnsDatabase and compare the DAO's answer with the table's
 * contents. Inserts go through insertIfAbsent, so two rows meant to be separate need both
 * different ids and different idempotency keys.
 */
#include "local_db/src/dao/order_returns_dao.h"

#include "core/utils/json_parse.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/table_errors.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

const DateTime kReturnT0 = DateTime::fromEpochSeconds(1'714'557'600);
const OrderReturnsDao orderReturnsDao;

// Sets just the columns listed and leaves the others out, so the table's defaults apply. `second`
// moves createdAt, which the listing order depends on.
OrderReturnsCompanion returnOf(const std::string& id, const std::string& key,
                               const std::string& orderId = "o1", int second = 0) {
    return OrderReturnsCompanion::insert({
        .id = id,
        .orderId = orderId,
        .linesJson = R"([{"orderItemId":"l1","quantity":1.0}])",
        .idempotencyKey = key,
        .createdAt = kReturnT0.addSeconds(second),
    });
}

class ReturnsDatabase : public TempDatabase {
public:
    ReturnsDatabase() : TempDatabase(appSchemaHooks()) {}

    OrderReturnRow insert(const OrderReturnsCompanion& v) {
        return run([&](Db& c) { return orderReturnsDao.insertIfAbsent(c, v); });
    }
    std::vector<OrderReturnRow> all() {
        // Ordering by rowid gives the rows in the order they were inserted, whatever their ids.
        return run([](Db& c) { return OrderReturnsTable::select(c, "ORDER BY rowid"); });
    }
    // Lets a test set columns such as the deleted flag directly in the table.
    void sql(const std::string& text) {
        run([&](Db& c) { c.execute(text); });
    }
    std::vector<std::string> listedIds(const std::string& orderId) {
        std::vector<std::string> ids;
        for (const OrderReturnRow& r :
             run([&](Db& c) { return orderReturnsDao.listByOrder(c, orderId); }))
            ids.push_back(r.id);
        return ids;
    }
};

TEST(OrderReturnsDao, InsertIfAbsentStoresANewReturnWithDefaults) {
    ReturnsDatabase db;
    const OrderReturnRow got = db.insert(returnOf("r1", "k1"));
    ASSERT_EQ(db.all().size(), 1u);
    // The returned row must be the one stored, with defaults filled in, not an echo of the values
    // passed.
    EXPECT_EQ(got, db.all()[0]);
    EXPECT_TRUE(got.restock);
    EXPECT_EQ(got.refundAmount, 0.0);
    EXPECT_EQ(got.cashRefund, 0.0);
    EXPECT_EQ(got.cardRefund, 0.0);
    EXPECT_FALSE(got.deleted);
    EXPECT_EQ(got.syncedAt, std::nullopt);
    EXPECT_EQ(got.createdAt, kReturnT0);
}

// A retried request gets the first return back, whether it repeats the id or only the key.
TEST(OrderReturnsDao, InsertIfAbsentReturnsTheStoredReturn) {
    struct Case {
        const char* name;
        OrderReturnsCompanion retry;
    };
    // The retries also differ in order and creation time, so a result equal to the first row shows
    // that nothing from the retry was stored or returned.
    const Case cases[] = {
        {"same id, new key", returnOf("r1", "k2", "o2", 5)},
        {"new id, same key", returnOf("r2", "k1", "o2", 5)},
        {"same id and key", returnOf("r1", "k1", "o2", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReturnsDatabase db;
        const OrderReturnRow first = db.insert(returnOf("r1", "k1"));
        EXPECT_EQ(db.insert(c.retry), first);
        EXPECT_EQ(db.all(), std::vector<OrderReturnRow>{first});
    }
}

TEST(OrderReturnsDao, InsertIfAbsentWithoutAKeyWritesNothing) {
    ReturnsDatabase db;
    OrderReturnsCompanion noKey = returnOf("r1", "k1");
    // Null is set explicitly here. Without a key a repeated request could not be recognised, so
    // the insert is refused before a row is written.
    noKey.idempotencyKey = nullptr;
    EXPECT_THROW(db.insert(noKey), InvalidDataError);
    EXPECT_TRUE(db.all().empty());
}

TEST(OrderReturnsDao, ReadsIgnoreDeletedFlagListsDoNot) {
    ReturnsDatabase db;
    db.insert(returnOf("r1", "k1"));
    db.sql("UPDATE order_returns SET deleted = 1 WHERE id = 'r1'");
    // Lookups by id and by key still find a deleted return, while listByOrder leaves it out.
    EXPECT_TRUE(db.run([](Db& c) { return orderReturnsDao.findById(c, "r1"); }));
    EXPECT_TRUE(db.run([](Db& c) { return orderReturnsDao.findByIdempotencyKey(c, "k1"); }));
    EXPECT_EQ(db.run([](Db& c) { return orderReturnsDao.findByIdempotencyKey(c, "k9"); }),
              std::nullopt);
    EXPECT_TRUE(db.listedIds("o1").empty());
}

TEST(OrderReturnsDao, ListByOrderOldestFirstThenById) {
    ReturnsDatabase db;
    db.insert(returnOf("r-b", "k1", "o1", 7));
    db.insert(returnOf("r-c", "k2", "o1", 3));
    db.insert(returnOf("r-a", "k3", "o1", 7));
    db.insert(returnOf("r-x", "k4", "o2", 1));
    // r-a and r-b share second 7 and were inserted with r-b first, so the id breaks the tie. r-x
    // is the oldest of the four but belongs to another order.
    EXPECT_EQ(db.listedIds("o1"), (std::vector<std::string>{"r-c", "r-a", "r-b"}));
}

TEST(OrderReturnsDao, CashRefundsForSession) {
    ReturnsDatabase db;
    const auto refund = [&](const std::string& id, const char* session, double cash) {
        // The key is derived from the id; with a shared key the second insert would just return
        // the first row and its refund would be missing from the sum.
        OrderReturnsCompanion v = returnOf(id, "key-" + id);
        v.cashierSessionId = session ? Value<std::string>(session) : nullptr;
        v.cashRefund = cash;
        // A large card amount on each row would show at once if it leaked into the cash sum.
        v.cardRefund = 1000.0;
        db.insert(v);
    };
    refund("r1", "s1", 12.5);
    refund("r2", "s1", 7.25);
    refund("r3", "s1", 100.0);
    refund("r4", "s2", 40.0);
    refund("r5", nullptr, 3.0);
    db.sql("UPDATE order_returns SET deleted = 1 WHERE id = 'r3'");
    // 12.5 + 7.25 = 19.75. The deleted r3, r4 of another session and r5 without a session do not
    // count.
    EXPECT_DOUBLE_EQ(db.run([](Db& c) { return orderReturnsDao.cashRefundsForSession(c, "s1"); }),
                     19.75);
    // In SQL a SUM over no rows is NULL; the caller must get a plain zero.
    EXPECT_EQ(db.run([](Db& c) { return orderReturnsDao.cashRefundsForSession(c, "s9"); }), 0.0);
}

TEST(OrderReturnsDao, MarkSynced) {
    ReturnsDatabase db;
    db.insert(returnOf("r1", "k1"));
    db.run([](Db& c) {
        orderReturnsDao.markSynced(c, "r1", kReturnT0.addSeconds(30));
        // An unknown id is neither an error nor a reason to create a row.
        orderReturnsDao.markSynced(c, "nope", kReturnT0);
    });
    EXPECT_EQ(db.all().at(0).syncedAt, kReturnT0.addSeconds(30));
    EXPECT_EQ(db.all().size(), 1u);
}

TEST(OrderReturnsDao, DecodeLines) {
    struct Case {
        const char* text;
        std::vector<OrderedJson> lines;
    };
    // Valid JSON that is not an array gives no lines, and array elements that are not objects are
    // skipped. The last case is a JSON string whose content looks like an array; it is not decoded
    // a second time.
    const Case cases[] = {
        {R"([{"orderItemId":"l1","quantity":1.0},1,"x"])",
         {OrderedJson{{"orderItemId", "l1"}, {"quantity", 1.0}}}},
        {R"([{"b":1,"a":2},[],{}])",
         {OrderedJson::parse(R"({"b":1,"a":2})"), OrderedJson::object()}},
        {"{}", {}},
        {"[]", {}},
        {"null", {}},
        {R"("[{}]")", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Ordered JSON compares objects key by key in order, so this also checks the order kept.
        EXPECT_EQ(OrderReturnsDao::decodeLines(c.text), c.lines);
    }
    // The brackets balance, but they nest 101 levels deep, which is refused in the same way as
    // broken syntax.
    const std::string deep = "[" + std::string(100, '[') + std::string(100, ']') + "]";
    for (const std::string& bad :
         {std::string(), std::string("[{"), std::string("not json"), deep}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(OrderReturnsDao::decodeLines(bad), JsonSyntaxError);
    }
}

}  // namespace
}  // namespace kelmor::db
