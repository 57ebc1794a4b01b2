/*
 * Runs the payments DAO against a test database and compares what it stored with what it returns.
 * Payments go in through upsert, while raw SQL sets the deleted flag, a sync time or damaged JSON
 * directly. Checks then look at the stored row, whose columns and raw JSON can be inspected
 * separately, or at the payments a list call decodes from that JSON. Each test creates its own
 * database object and seeds it before marking or changing rows.
 */
#include "local_db/src/dao/payments_dao.h"

#include "core/utils/decoding_error.h"
#include "local_db/src/tables/payments_table.h"
#include "local_db/tests/support/schema_database.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::SchemaDatabase;

const PaymentsDao paymentsDao;

// A whole second with no fraction, so offsets in the tests land exactly on or beside a bound.
const DateTime kPaymentNoon = DateTime::fromEpochSeconds(1'714'564'800);

Payment makePayment(const std::string& id, const std::optional<std::string>& sessionId = "s1",
                    double amount = 10.0, PaymentType method = PaymentType::cash) {
    return Payment{
        .id = id,
        .deviceId = "dev-1",
        .orderId = "o1",
        .cashierSessionId = sessionId,
        .amount = amount,
        .method = method,
        .createdAt = kPaymentNoon,
    };
}

// Sorting makes the comparisons independent of the order the DAO returns, so expected ids must be
// written in sorted order too.
std::vector<std::string> idsOf(std::vector<Payment> payments) {
    std::vector<std::string> ids;
    for (const Payment& p : payments)
        ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

class PaymentsDatabase : public SchemaDatabase {
public:
    void seed(const std::vector<Payment>& payments) {
        run([payments](Db& c) {
            for (const Payment& p : payments)
                paymentsDao.upsert(c, p);
        });
    }
    PaymentRow row(const std::string& id) { return storedRow<PaymentsTable>(id); }
};

TEST(PaymentsDao, UpsertKeepsTheCloudMarksAndBringsADeletedPaymentBack) {
    PaymentsDatabase db;
    const DateTime synced = kPaymentNoon.addSeconds(60);
    db.seed({makePayment("p1")});
    // The mark starts out empty, so the 17 found later can only come from markCloudLsn.
    EXPECT_EQ(db.row("p1").cloudLsn, std::nullopt);

    db.run([](Db& c) { paymentsDao.markCloudLsn(c, "p1", 17); });
    // The column holds epoch seconds, hence the number is spliced in unquoted.
    db.sql("UPDATE payments SET synced_at = " + std::to_string(synced.epochSeconds()) +
           ", deleted = 1 WHERE id = 'p1'");
    EXPECT_TRUE(db.run([](Db& c) { return paymentsDao.listByOrder(c, "o1"); }).empty());

    // The rewritten record says nothing of the cloud: the stored marks stay.
    db.seed({makePayment("p1", "s1", 12.5)});
    // The amount moving from 10.0 to 12.5 proves the second upsert really wrote, so the surviving
    // marks are not just a skipped update.
    const PaymentRow row = db.row("p1");
    EXPECT_EQ(row.cloudLsn, 17);
    EXPECT_EQ(row.syncedAt, synced);
    EXPECT_FALSE(row.deleted);
    EXPECT_EQ(row.amount, 12.5);
    EXPECT_EQ(db.run([](Db& c) { return paymentsDao.listByOrder(c, "o1"); }),
              std::vector<Payment>{makePayment("p1", "s1", 12.5)});
}

TEST(PaymentsDao, NewPaymentStoresTheRecordsSyncedMarkAndItsColumns) {
    PaymentsDatabase db;
    Payment p = makePayment("p1", std::nullopt, 20.0, PaymentType::payme);
    p.syncedAt = kPaymentNoon.addSeconds(5);
    // Equality with the listed payment below also covers this field, which has to survive the trip
    // through the stored JSON.
    p.debtNote = "kept in the JSON only";
    db.seed({p});

    const PaymentRow row = db.row("p1");
    EXPECT_EQ(row.method, "payme");
    EXPECT_EQ(row.cashierSessionId, std::nullopt);
    EXPECT_EQ(row.syncedAt, p.syncedAt);
    EXPECT_EQ(row.cloudLsn, std::nullopt);
    EXPECT_EQ(db.run([](Db& c) { return paymentsDao.listByOrder(c, "o1"); }),
              std::vector<Payment>{p});
}

TEST(PaymentsDao, ListsLeaveOutDeletedPayments) {
    PaymentsDatabase db;
    // p3 shares session s1 but not order o1, and p2 the reverse, so the two filters must give
    // different results. "gone" matches both and is held back only by its deleted flag.
    Payment otherOrder = makePayment("p3");
    otherOrder.orderId = "o2";
    db.seed({makePayment("p1"), makePayment("p2", "s2"), otherOrder, makePayment("gone")});
    db.sql("UPDATE payments SET deleted = 1 WHERE id = 'gone'");

    EXPECT_EQ(idsOf(db.run([](Db& c) { return paymentsDao.listByOrder(c, "o1"); })),
              (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(idsOf(db.run([](Db& c) { return paymentsDao.listBySession(c, "s1"); })),
              (std::vector<std::string>{"p1", "p3"}));
}

TEST(PaymentsDao, ListCreatedSinceTakesUnacknowledgedPaymentsFromTheSecondOfTheBound) {
    PaymentsDatabase db;
    auto at = [](const std::string& id, std::int64_t offset) {
        Payment p = makePayment(id);
        p.createdAt = kPaymentNoon.addSeconds(offset);
        return p;
    };
    // "acknowledged" and "deleted" have the same time as "after", so only their marks can keep
    // them out of the result.
    db.seed({at("before", -1), at("atBound", 0), at("after", 30), at("acknowledged", 30),
             at("deleted", 30)});
    db.run([](Db& c) { paymentsDao.markCloudLsn(c, "acknowledged", 3); });
    db.sql("UPDATE payments SET deleted = 1 WHERE id = 'deleted'");

    // The bound's fraction of a second is dropped before the comparison.
    EXPECT_EQ(idsOf(db.run([](Db& c) {
                  // The bound of noon plus 0.9 s becomes noon: "atBound" at noon still counts,
                  // while "before", one second earlier, does not.
                  return paymentsDao.listCreatedSince(c, kPaymentNoon.addMicros(900'000));
              })),
              (std::vector<std::string>{"after", "atBound"}));
}

TEST(PaymentsDao, SessionTotalsByMethodCountLivePaymentsOfTheSession) {
    PaymentsDatabase db;
    // Cash gives 10.0 + 5.5 = 15.5 over two payments; counting "gone" would make it 22.5 over
    // three. These sums are exact in binary, so comparing doubles with == is sound.
    db.seed({makePayment("c1", "s1", 10.0), makePayment("c2", "s1", 5.5),
             makePayment("k1", "s1", 20.0, PaymentType::card), makePayment("gone", "s1", 7.0),
             makePayment("other", "s2", 100.0)});
    db.sql("UPDATE payments SET deleted = 1 WHERE id = 'gone'");

    const auto totals = db.run([](Db& c) { return paymentsDao.sessionTotalsByMethod(c, "s1"); });
    EXPECT_EQ(totals, (std::map<std::string, PaymentMethodTotals>{
                          {"cash", {.count = 2, .sum = 15.5}},
                          {"card", {.count = 1, .sum = 20.0}},
                      }));
    // A session without payments yields an empty map, not methods with zero totals.
    EXPECT_TRUE(
        db.run([](Db& c) { return paymentsDao.sessionTotalsByMethod(c, "empty"); }).empty());
}

TEST(PaymentsDao, SetSessionForPaymentsRewritesColumnAndJsonTogether) {
    PaymentsDatabase db;
    db.seed({makePayment("p1", "s1"), makePayment("p2", "s1")});
    db.run([](Db& c) { paymentsDao.markCloudLsn(c, "p1", 9); });

    // An id with no row is passed over without an error, and nullopt clears the session instead of
    // leaving it alone.
    db.run([](Db& c) { paymentsDao.setSessionForPayments(c, {"p1", "missing"}, std::nullopt); });
    const PaymentRow cleared = db.row("p1");
    EXPECT_EQ(cleared.cashierSessionId, std::nullopt);
    // Lists return payments decoded from the JSON, so a change to the column alone would still
    // hand callers the old session.
    EXPECT_EQ(Payment::fromJson(OrderedJson::parse(cleared.rawJson)).cashierSessionId,
              std::nullopt);
    EXPECT_EQ(cleared.cloudLsn, 9);

    db.run([](Db& c) {
        // Covers both starting points: p1 has no session by now, p2 still has s1.
        paymentsDao.setSessionForPayments(c, {"p1", "p2"}, std::string("cloud-7"));
    });
    EXPECT_EQ(idsOf(db.run([](Db& c) { return paymentsDao.listBySession(c, "cloud-7"); })),
              (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(db.row("p2").cashierSessionId, "cloud-7");
    EXPECT_TRUE(db.run([](Db& c) { return paymentsDao.listBySession(c, "s1"); }).empty());
}

TEST(PaymentsDao, StoredJsonThatDoesNotDecodeReachesTheCaller) {
    PaymentsDatabase db;
    db.seed({makePayment("p1")});
    // The text is valid JSON but an array, not an object, so parsing succeeds and the failure
    // comes from decoding the payment.
    db.sql("UPDATE payments SET raw_json = '[1, 2]' WHERE id = 'p1'");
    EXPECT_THROW(db.run([](Db& c) { return paymentsDao.listByOrder(c, "o1"); }), DecodingError);
}

}  // namespace
}  // namespace kelmor::db
