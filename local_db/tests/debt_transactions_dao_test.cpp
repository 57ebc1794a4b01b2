/*
 * Runs the debt ledger against the real schema: charges raise a debtor's balance; repayments,
 * reversals and payroll deductions lower it. Small builders make the entries, DebtDatabase passes
 * them to the DAO, and results are compared as ids, rows or one-line texts. Entries reach the
 * table in three ways: a plain insert, an import of the cloud's list, which may also mark, restore
 * or prune stored rows, and a recorded repayment, which is checked against the balance first.
 * Removal sets a flag, so a removed row can still be read by its id.
 */
#include "local_db/src/dao/debt_transactions_dao.h"

#include "core/utils/logger.h"
#include "local_db/src/dao/repayment_conflict.h"
#include "local_db/src/dao/repayment_refused.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/tables/table_errors.h"
#include "local_db/tests/support/schema_database.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"

#include <QCoroTask>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::SchemaDatabase;

// The zero point of the tests: times are written as whole hours after it, both in the entries and
// in the expected texts.
const DateTime kT0 = DateTime::fromEpochSeconds(1'714'564'800);
// The DAO's clock stands at hour 100, an hour no entry here occurs at, so a stamp taken from the
// clock cannot be mistaken for one copied from an entry.
const DateTime kLedgerNow = kT0.addSeconds(100 * 3600);

DateTime hour(std::int64_t h) {
    return kT0.addSeconds(h * 3600);
}

// One ledger row as a route or a test writes it; `tweak` changes the rest.
DebtTransactionsCompanion entry(const std::string& id, const std::string& direction,
                                const std::optional<std::string>& debtor, double amount,
                                DateTime at,
                                const std::function<void(DebtTransactionsCompanion&)>& tweak = {}) {
    // One time serves as both occurredAt and createdAt, and the debtor is a customer, unless the
    // tweak says otherwise.
    DebtTransactionsCompanion c = DebtTransactionsCompanion::insert({
        .id = id,
        .deviceId = "dev-1",
        .direction = direction,
        .debtorType = std::optional<std::string>("CUSTOMER"),
        .debtorId = debtor,
        .amount = amount,
        .occurredAt = at,
        .createdAt = at,
    });
    // Runs last so that it can replace any field set above. The test for an empty function is
    // needed because calling one throws.
    if (tweak) tweak(c);
    return c;
}

DebtTransactionsCompanion charge(const std::string& id, const std::string& debtor, double amount,
                                 DateTime at, std::optional<DateTime> due = std::nullopt) {
    return entry(id, "CHARGE", debtor, amount, at, [&](DebtTransactionsCompanion& c) {
        // Derives the payment from the entry: charge c1 belongs to pay-c1. Charges with different
        // ids therefore never clash over a payment, and a test can name the payment without
        // storing it.
        c.paymentId = "pay-" + id;
        c.dueDate = due;
    });
}

DebtTransactionsCompanion repayment(const std::string& id, const std::string& debtor, double amount,
                                    DateTime at,
                                    std::optional<std::string> employee = std::nullopt) {
    // Sets no payment id, so a debtor can have several repayments without meeting the rule of one
    // entry per payment.
    return entry(id, "REPAYMENT", debtor, amount, at, [&](DebtTransactionsCompanion& c) {
        c.method = "cash";
        c.employeeId = employee;
    });
}

// Keeps the order of the result, so a test can check the order as well as the content.
std::vector<std::string> idsOf(const std::vector<DebtTransactionRow>& rows) {
    std::vector<std::string> ids;
    for (const DebtTransactionRow& r : rows)
        ids.push_back(r.id);
    return ids;
}

// Gives whole hours since the zero point, dropping a remainder: 18,000 seconds after it reads h5.
// A missing time reads as a dash.
std::string hourText(const std::optional<DateTime>& t) {
    if (!t) return "-";
    return "h" + std::to_string((t->epochSeconds() - kT0.epochSeconds()) / 3600);
}

// A debtor row in one line, amounts to six places (sums carry binary rounding).
std::string describe(const DebtorSummary& s) {
    char amounts[160];
    // Six decimals hide binary rounding but still show the half cent that decides whether a debt
    // is settled.
    std::snprintf(amounts, sizeof amounts, "balance=%.6f charged=%.6f repaid=%.6f", s.balance,
                  s.totalCharged, s.totalRepaid);
    // The expected texts repeat this layout character by character, so a change here has to be
    // made in all of them.
    return s.debtorId + " " + (s.debtorType == DebtorType::employee ? "employee " : "customer ") +
           amounts + " last=" + hourText(s.lastActivityAt) + " due=" + hourText(s.oldestDueDate) +
           " settled=" + hourText(s.settledAt) + " by=" + s.settledByEmployeeId.value_or("-");
}

// Joins a database with the app's schema to the DAO under test. The clock is declared before the
// DAO because members are built in that order and the DAO is built from the clock.
class DebtDatabase : public SchemaDatabase {
public:
    test::FixedClock clock{kLedgerNow};
    DebtTransactionsDao dao{clock};

    // Inserts through the DAO, so its rules hold for the seed too: an id stored before is skipped,
    // and a second entry of one payment throws.
    void seed(const std::vector<DebtTransactionsCompanion>& entries) {
        run([this, entries](Db& c) {
            for (const DebtTransactionsCompanion& e : entries)
                dao.insertIfAbsent(c, e);
        });
    }
    DebtTransactionRow row(const std::string& id) { return storedRow<DebtTransactionsTable>(id); }
    // Lists removed rows as well, since no filter on the flag is applied. Tests use it to show
    // that pruning keeps the rows.
    std::vector<std::string> allIds() {
        return idsOf(run([](Db& c) { return DebtTransactionsTable::select(c, "ORDER BY id"); }));
    }
    double balance(const std::string& debtor) {
        return run([this, debtor](Db& c) { return dao.balanceOf(c, debtor); });
    }
    // Gives one text per debtor in the DAO's order, so a wrong order fails a test just as a wrong
    // sum does.
    std::vector<std::string> balances(std::optional<DateTime> from, std::optional<DateTime> to,
                                      DebtorStatus status) {
        const auto summaries =
            run([=, this](Db& c) { return dao.debtorBalances(c, from, to, status); });
        std::vector<std::string> lines;
        for (const DebtorSummary& s : summaries)
            lines.push_back(describe(s));
        return lines;
    }
    // Passes branch-1 as the device id for inserted rows. The result counts entries inserted,
    // brought back or pruned; an entry merely marked as delivered does not count.
    int import(const std::vector<DebtTransaction>& entries, bool prune) {
        return run([=, this](Db& c) { return dao.importFromCloud(c, entries, "branch-1", prune); });
    }
    // Runs the balance check and the insert as one piece of work on the connection.
    RecordedRepayment record(const DebtTransactionsCompanion& r) {
        return run([=, this](Db& c) { return dao.recordRepayment(c, r); });
    }
};

// ---- balances ----------------------------------------------------------------------------

TEST(DebtTransactionsDao, DebtorBalances) {
    struct Case {
        const char* name;
        std::vector<DebtTransactionsCompanion> rows;
        // The range includes its start and excludes its end, and it looks at the times of charges.
        // A repayment inside it does not bring a debtor in: d1, charged at h0 and repaying at h30,
        // is left out of h24 to h48.
        std::optional<DateTime> from, to;
        DebtorStatus status;
        // One text per debtor, in the order the DAO must return them; empty when no debtor matches
        // the status.
        std::vector<std::string> expected;
    };
    // A debt counts as settled when what is left is under a cent: 100 - 99.995 leaves 0.005 and is
    // settled, 100 - 99.99 leaves 0.01 and is open. An overpaid debtor, at -5, is open too.
    // Repayments pay off the oldest charges first: 60 against two charges of 50 covers the first
    // and 10 of the second, so the due date is the second's, h200. A range selects debtors, not
    // entries: d2 is chosen for its charge at h24, yet its 5 from h1 stays in the sum of 25.
    const std::vector<Case> cases = {
        {"100 less 60 and 40 is settled at the later repayment",
         {charge("c1", "d1", 100.0, hour(0), hour(240)), repayment("r1", "d1", 60.0, hour(5), "e1"),
          repayment("r2", "d1", 40.0, hour(9), "e2")},
         {},
         {},
         DebtorStatus::settled,
         {"d1 customer balance=0.000000 charged=100.000000 repaid=100.000000 last=h9 due=- "
          "settled=h9 by=e2"}},
        {"a settled debtor is not open",
         {charge("c1", "d1", 100.0, hour(0)), repayment("r1", "d1", 100.0, hour(5))},
         {},
         {},
         DebtorStatus::open,
         {}},
        {"100 less 99.995 is settled",
         {charge("c1", "d1", 100.0, hour(0)), repayment("r1", "d1", 99.995, hour(5), "e1")},
         {},
         {},
         DebtorStatus::settled,
         {"d1 customer balance=0.005000 charged=100.000000 repaid=99.995000 last=h5 due=- "
          "settled=h5 by=e1"}},
        {"100 less 99.99 stays open",
         {charge("c1", "d1", 100.0, hour(0)), repayment("r1", "d1", 99.99, hour(5))},
         {},
         {},
         DebtorStatus::open,
         {"d1 customer balance=0.010000 charged=100.000000 repaid=99.990000 last=h5 due=- "
          "settled=- by=-"}},
        {"the due date is the first charge not paid off",
         {charge("c1", "d1", 50.0, hour(0), hour(100)),
          charge("c2", "d1", 50.0, hour(1), hour(200)), repayment("r1", "d1", 60.0, hour(5))},
         {},
         {},
         DebtorStatus::open,
         {"d1 customer balance=40.000000 charged=100.000000 repaid=60.000000 last=h5 due=h200 "
          "settled=- by=-"}},
        {"overpaid by 5 is open and has no due date",
         {charge("c1", "d1", 10.0, hour(0), hour(240)), repayment("r1", "d1", 15.0, hour(5))},
         {},
         {},
         DebtorStatus::open,
         {"d1 customer balance=-5.000000 charged=10.000000 repaid=15.000000 last=h5 due=- "
          "settled=- by=-"}},
        {"a date range keeps debtors charged in [from, to) and keeps the whole sums",
         {charge("old", "d1", 50.0, hour(0)), repayment("r1", "d1", 10.0, hour(30)),
          charge("atFrom", "d2", 20.0, hour(24)), charge("before", "d2", 5.0, hour(1)),
          charge("atTo", "d3", 30.0, hour(48)), charge("inside", "d4", 8.0, hour(47))},
         hour(24),
         hour(48),
         DebtorStatus::open,
         {"d4 customer balance=8.000000 charged=8.000000 repaid=0.000000 last=h47 due=- "
          "settled=- by=-",
          "d2 customer balance=25.000000 charged=25.000000 repaid=0.000000 last=h24 due=- "
          "settled=- by=-"}},
        {"newest activity first, ties by debtor id; every direction counts for activity",
         {charge("c1", "b", 1.0, hour(3)), charge("c2", "a", 1.0, hour(1)),
          entry("x1", "REVERSAL", "a", 0.5, hour(3)), charge("c3", "c", 1.0, hour(7)),
          entry("orphan", "CHARGE", std::nullopt, 9.0, hour(9))},
         {},
         {},
         DebtorStatus::all,
         {"c customer balance=1.000000 charged=1.000000 repaid=0.000000 last=h7 due=- settled=- "
          "by=-",
          "a customer balance=0.500000 charged=1.000000 repaid=0.500000 last=h3 due=- settled=- "
          "by=-",
          "b customer balance=1.000000 charged=1.000000 repaid=0.000000 last=h3 due=- settled=- "
          "by=-"}},
        {"words in any case; the last row read decides the debtor type",
         {charge("c1", "d1", 30.0, hour(0)),
          entry("r1", "repayment", "d1", 10.0, hour(1),
                [](DebtTransactionsCompanion& c) { c.debtorType = "employee"; }),
          entry("p1", "Payroll_Deduction", "d1", 5.0, hour(2),
                [](DebtTransactionsCompanion& c) { c.debtorType = "EMPLOYEE"; })},
         {},
         {},
         DebtorStatus::all,
         {"d1 employee balance=15.000000 charged=30.000000 repaid=15.000000 last=h2 due=- "
          "settled=- by=-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases use the same ids again, so each needs a database of its own.
        DebtDatabase db;
        db.seed(c.rows);
        EXPECT_EQ(db.balances(c.from, c.to, c.status), c.expected);
    }
}

TEST(DebtTransactionsDao, BalanceAndHistoryReadLiveEntriesOfTheDebtor) {
    DebtDatabase db;
    // rb and ra share hour 5, so the expected history also fixes how entries of the same time are
    // ordered.
    db.seed({charge("c1", "d1", 100.0, hour(0)), repayment("rb", "d1", 30.0, hour(5)),
             repayment("ra", "d1", 20.0, hour(5)), repayment("gone", "d1", 50.0, hour(6)),
             charge("c2", "d2", 7.0, hour(8))});
    db.run([&](Db& c) { db.dao.softDelete(c, "gone"); });

    // 100 - 30 - 20 = 50: the removed repayment of 50 no longer lowers the balance, and the charge
    // of d2 belongs to another debtor.
    EXPECT_DOUBLE_EQ(db.balance("d1"), 50.0);
    // A debtor without entries has a balance of zero rather than an error or a missing value.
    EXPECT_EQ(db.balance("nobody"), 0.0);
    EXPECT_EQ(idsOf(db.run([&](Db& c) { return db.dao.historyOf(c, "d1", 50); })),
              (std::vector<std::string>{"rb", "ra", "c1"}));
    // The limit cuts after sorting, so the newest entries remain and the oldest, c1, falls away.
    EXPECT_EQ(idsOf(db.run([&](Db& c) { return db.dao.historyOf(c, "d1", 2); })),
              (std::vector<std::string>{"rb", "ra"}));
    // Removal is soft: the row leaves the balance and the history but stays in the table.
    EXPECT_TRUE(db.row("gone").deleted);
}

// ---- appending -----------------------------------------------------------------------------

TEST(DebtTransactionsDao, InsertIfAbsentWritesOnceAndRefusesASecondEntryOfAPayment) {
    DebtDatabase db;
    const DebtTransactionsCompanion first = charge("c1", "d1", 100.0, hour(0));
    const DebtTransactionRow stored =
        db.run([&](Db& c) { return db.dao.insertIfAbsent(c, first); });
    // Same id, other amount: the call answers with the stored row and leaves it as it was. It
    // neither updates nor complains, unlike recordRepayment.
    DebtTransactionsCompanion changed = first;
    changed.amount = 1.0;
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.insertIfAbsent(c, changed); }), stored);
    EXPECT_EQ(db.row("c1").amount, 100.0);

    // Another entry of the same payment: the caller's whole transaction is undone.
    DebtTransactionsCompanion samePayment = charge("c2", "d1", 100.0, hour(1));
    // A new id with the payment of c1. This is an error and not a repeat, because a payment may
    // have one entry.
    samePayment.paymentId = "pay-c1";
    // c3 is valid and goes in first; it must disappear together with the refused c2.
    EXPECT_THROW(db.transaction([&](Db& c) {
        db.dao.insertIfAbsent(c, charge("c3", "d9", 5.0, hour(1)));
        db.dao.insertIfAbsent(c, samePayment);
    }),
                 StateError);
    EXPECT_EQ(db.allIds(), std::vector<std::string>{"c1"});

    DebtTransactionsCompanion withoutId = first;
    // An id that was never given is refused, since without it there is nothing to look an earlier
    // entry up by.
    withoutId.id = Value<std::string>::absent();
    EXPECT_THROW(db.run([&](Db& c) { return db.dao.insertIfAbsent(c, withoutId); }),
                 InvalidDataError);
}

TEST(DebtTransactionsDao, SessionAndUnpushedRepaymentLists) {
    DebtDatabase db;
    // Takes the entry by value and returns the changed copy, so it can wrap a builder call inside
    // the seed list.
    auto inSession = [](DebtTransactionsCompanion c) {
        c.cashierSessionId = "s1";
        return c;
    };
    // Besides the three repayments that wait to be pushed, the seed holds one row for each reason
    // to be left out: a direction in lower case, a sync time, a cloud number, removal, and being a
    // charge.
    db.seed({inSession(repayment("late", "d1", 1.0, hour(9))),
             inSession(repayment("b", "d1", 1.0, hour(2))), repayment("a", "d1", 1.0, hour(2)),
             entry("lower", "repayment", "d1", 1.0, hour(1)),
             repayment("synced", "d1", 1.0, hour(1)), repayment("acked", "d1", 1.0, hour(1)),
             inSession(repayment("gone", "d1", 1.0, hour(1))),
             inSession(charge("c1", "d1", 10.0, hour(0)))});
    db.run([&](Db& c) {
        db.dao.markSynced(c, "synced", hour(3));
        db.dao.softDelete(c, "gone");
        // Sets the cloud number alone, without a sync time: either of the two is enough to count
        // as delivered.
        c.execute("UPDATE debt_transactions SET cloud_lsn = 8 WHERE id = 'acked'");
    });

    // Oldest first, and by id at the same time: a and b are both from h2. The lower-case repayment
    // is missing because this list, unlike the balances, takes the stored word exactly.
    EXPECT_EQ(idsOf(db.run([&](Db& c) { return db.dao.listUnpushedRepayments(c); })),
              (std::vector<std::string>{"a", "b", "late"}));
    // A session's list holds charges as well as repayments but no removed rows. It is sorted here
    // so that the test does not depend on its order.
    std::vector<std::string> session =
        idsOf(db.run([&](Db& c) { return db.dao.listBySession(c, "s1"); }));
    std::sort(session.begin(), session.end());
    EXPECT_EQ(session, (std::vector<std::string>{"b", "c1", "late"}));
    EXPECT_EQ(db.row("synced").syncedAt, hour(3));
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.findByPaymentId(c, "pay-c1"); })->id, "c1");
    // Once the entry is removed, looking up its payment finds nothing.
    db.run([&](Db& c) { db.dao.softDelete(c, "c1"); });
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.findByPaymentId(c, "pay-c1"); }), std::nullopt);
}

TEST(DebtTransactionsDao, RowToModelReadsWordsLeniently) {
    // Direction and debtor type are stored as free words, here in a case other than the one the
    // ledger writes, and must still be recognised.
    const DebtTransactionRow row{
        .id = "x1",
        .deviceId = "dev-1",
        .direction = "Reversal",
        .debtorType = "employee",
        .debtorId = "u5",
        .amount = 12.5,
        .orderId = "o1",
        .method = "card",
        .cashierSessionId = "s1",
        .employeeId = "u1",
        .occurredAt = hour(2),
        .dueDate = hour(48),
        .note = "n",
        .cloudLsn = 3,
        .createdAt = hour(3),
    };
    const DebtTransaction model = debtRowToModel(row);
    EXPECT_EQ(model.direction, DebtDirection::reversal);
    EXPECT_EQ(model.debtorType, DebtorType::employee);
    // The JSON carries neither the device id, the cloud number nor the creation time. The due date
    // is cut to its first ten characters, the day, while occurredAt keeps its full time.
    EXPECT_EQ(model.toJson(),
              OrderedJson::parse(R"({"id":"x1","direction":"REVERSAL",
        "debtorId":"u5","debtorType":"EMPLOYEE","amount":12.5,"orderId":"o1","method":"card",
        "cashierSessionId":"s1","employeeId":"u1","occurredAt":")" +
                                 hour(2).toUtc().toIsoString() + R"(","dueDate":")" +
                                 model.dueDate->toIsoString().substr(0, 10) + R"(","note":"n"})"));

    DebtTransactionRow bare = row;
    // An unknown direction is read as a charge, so it counts as debt. A missing debtor type stays
    // missing and is not given a default.
    bare.direction = "LOAN";
    bare.debtorType.reset();
    EXPECT_EQ(debtRowToModel(bare).direction, DebtDirection::charge);
    EXPECT_EQ(debtRowToModel(bare).debtorType, std::nullopt);
}

// ---- the cloud's ledger --------------------------------------------------------------------

DebtTransaction cloudEntry(const std::string& id, DebtDirection direction, double amount,
                           std::optional<std::string> paymentId = std::nullopt) {
    // The debtor type stays unset unless a test sets it. Without a payment id, the import has just
    // the entry's own id to match it by.
    return DebtTransaction{
        .id = id,
        .direction = direction,
        .debtorId = "d1",
        .amount = amount,
        .paymentId = std::move(paymentId),
        .occurredAt = hour(1),
    };
}

TEST(DebtTransactionsDao, ImportStoresNewCloudEntriesAsSynced) {
    DebtDatabase db;
    DebtTransaction chargeEntry = cloudEntry("k1", DebtDirection::charge, 100.0, "pay-1");
    chargeEntry.debtorType = DebtorType::employee;
    chargeEntry.dueDate = hour(240);
    DebtTransaction payroll = cloudEntry("k2", DebtDirection::payrollDeduction, 40.0);
    // Written with a capital to show that the import stores the method in lower case.
    payroll.method = "Card";

    EXPECT_EQ(db.import({chargeEntry, payroll}, false), 2);
    const DebtTransactionRow first = db.row("k1");
    // The cloud's entry names no device, so the branch id given to the import takes that place.
    EXPECT_EQ(first.deviceId, "branch-1");
    EXPECT_EQ(first.direction, "CHARGE");
    EXPECT_EQ(first.debtorType, "EMPLOYEE");
    EXPECT_EQ(first.paymentId, "pay-1");
    EXPECT_EQ(first.dueDate, hour(240));
    // Both stamps come from the DAO's clock, not from the entry's hour 1. Having a sync time also
    // keeps the row from being pushed back to the cloud.
    EXPECT_EQ(first.createdAt, kLedgerNow);
    EXPECT_EQ(first.syncedAt, kLedgerNow);
    const DebtTransactionRow second = db.row("k2");
    EXPECT_EQ(second.direction, "PAYROLL_DEDUCTION");
    EXPECT_EQ(second.debtorType, std::nullopt);
    EXPECT_EQ(second.method, "card");
    // 100 charged less 40 deducted from pay leaves 60, so imported entries count like local ones.
    EXPECT_DOUBLE_EQ(db.balance("d1"), 60.0);

    // The same list again changes nothing.
    EXPECT_EQ(db.import({chargeEntry, payroll}, true), 0);
    EXPECT_EQ(db.allIds(), (std::vector<std::string>{"k1", "k2"}));
}

TEST(DebtTransactionsDao, ImportTakesLocalEntriesTheCloudListsAsDeliveredAndPrunesTheRest) {
    DebtDatabase db;
    // Two rows were never delivered and two are about to be marked so, each in a different way.
    // Pruning must tell the two groups apart.
    db.seed({charge("local-charge", "d1", 100.0, hour(0)),
             repayment("local-new", "d1", 5.0, hour(2)), charge("known", "d1", 9.0, hour(0)),
             charge("acked", "d1", 4.0, hour(0))});
    db.run([&](Db& c) {
        db.dao.markSynced(c, "known", hour(3));
        c.execute("UPDATE debt_transactions SET cloud_lsn = 2 WHERE id = 'acked'");
    });

    // The cloud's charge of the same payment under its own id.
    const int count = db.import(
        {cloudEntry("cloud-charge", DebtDirection::charge, 100.0, "pay-local-charge")}, true);
    EXPECT_EQ(count, 2);  // known and acked pruned; nothing inserted
    // The payment id matched, so the local row keeps its own id and is merely marked as delivered.
    // A second row under the cloud's id would double the debt.
    EXPECT_EQ(db.row("local-charge").syncedAt, kLedgerNow);
    EXPECT_FALSE(db.row("local-charge").deleted);
    EXPECT_EQ(db.row("local-new").syncedAt, std::nullopt);  // waits for the outbox
    EXPECT_FALSE(db.row("local-new").deleted);
    // Rows that were delivered and are no longer listed are pruned; the cloud's list decides for
    // them.
    EXPECT_TRUE(db.row("known").deleted);
    EXPECT_TRUE(db.row("acked").deleted);
    // The pruned rows are still stored, and no row named cloud-charge was added.
    EXPECT_EQ(db.allIds(),
              (std::vector<std::string>{"acked", "known", "local-charge", "local-new"}));
}

TEST(DebtTransactionsDao, ImportBringsBackAnEntryTheCloudListsAgain) {
    struct Case {
        const char* name;
        DebtTransaction listed;
    };
    // Matching works by payment id first, under whatever id the cloud uses, and by the entry's own
    // id when no payment is given.
    const std::vector<Case> cases = {
        {"by payment id under another id",
         cloudEntry("cloud-id", DebtDirection::charge, 100.0, "pay-c1")},
        {"by id", cloudEntry("c1", DebtDirection::charge, 100.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebtDatabase db;
        db.seed({charge("c1", "d1", 100.0, hour(0)), charge("other", "d1", 1.0, hour(0))});
        // Only c1 is marked as delivered, because pruning leaves undelivered rows alone.
        db.run([&](Db& conn) { db.dao.markSynced(conn, "c1", hour(2)); });
        // A complete list without it pruned it.
        EXPECT_EQ(db.import({cloudEntry("other", DebtDirection::charge, 1.0, "pay-other")}, true),
                  1);
        EXPECT_TRUE(db.row("c1").deleted);

        // Bringing a row back counts as one change. Pruning is off, so other is not touched for
        // being absent from this list.
        EXPECT_EQ(db.import({c.listed}, false), 1);
        const DebtTransactionRow back = db.row("c1");
        EXPECT_FALSE(back.deleted);
        // The earlier sync time is kept; the clock would have given hour 100.
        EXPECT_EQ(back.syncedAt, hour(2));
        EXPECT_EQ(db.allIds(), (std::vector<std::string>{"c1", "other"}));
        // 100 + 1: the restored charge counts again, and once.
        EXPECT_DOUBLE_EQ(db.balance("d1"), 101.0);
    }
}

TEST(DebtTransactionsDao, ImportLogsAndDoesNotCountAnInsertTheDatabaseDrops) {
    DebtDatabase db;
    db.seed({charge("e1", "d1", 10.0, hour(0))});  // payment pay-e1

    std::vector<std::string> warnings;
    // Keeps just the DAO's own warnings, so messages from other parts cannot change the count.
    const auto sink = logging::subscribe([&](const LogRecord& r) {
        if (r.logger == "debt_transactions_dao" && r.level == LogLevel::Warning)
            warnings.push_back(r.message);
    });
    // The payment pay-new is unknown, so the import tries to insert, and the taken id e1 makes the
    // database drop the row. The count must be 0 because nothing was stored.
    EXPECT_EQ(db.import({cloudEntry("e1", DebtDirection::charge, 99.0, "pay-new")}, true), 0);
    // Log records may reach the subscriber later, so the test waits before it unsubscribes.
    EXPECT_TRUE(test::spinUntil([&] { return warnings.size() == 1; }));
    // The subscriber refers to a local vector, so it has to be gone before the test ends.
    logging::unsubscribe(sink);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("e1"), std::string::npos);
    EXPECT_EQ(db.row("e1").paymentId, "pay-e1");
    EXPECT_EQ(db.row("e1").amount, 10.0);
}

TEST(DebtTransactionsDao, ImportOfAnEmptyListDoesNothingEvenWhenPruning) {
    DebtDatabase db;
    db.seed({charge("known", "d1", 9.0, hour(0)), charge("local", "d1", 1.0, hour(0))});
    db.run([&](Db& c) { db.dao.markSynced(c, "known", hour(3)); });

    // By the pruning rule, an empty list would remove every delivered row. It is taken as no
    // information instead, so known stays.
    EXPECT_EQ(db.import({}, true), 0);
    EXPECT_FALSE(db.row("known").deleted);
    EXPECT_EQ(db.row("local").syncedAt, std::nullopt);
}

TEST(DebtTransactionsDao, AFailingImportChangesNothing) {
    DebtDatabase db;
    db.seed({charge("local", "d1", 1.0, hour(0)), charge("known", "d1", 9.0, hour(0))});
    db.run([&](Db& c) {
        db.dao.markSynced(c, "known", hour(3));
        // The trigger refuses one id, which lets the import get through its earlier entries before
        // it fails.
        c.execute("CREATE TRIGGER refuse_boom BEFORE INSERT ON debt_transactions "
                  "WHEN NEW.id = 'boom' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });

    // The list holds one entry to insert, one to mark as delivered and then the failing one, and
    // known is missing from it. So an insert, a mark and a pruning would each show if they were
    // not undone.
    EXPECT_ANY_THROW(db.import({cloudEntry("fine", DebtDirection::charge, 5.0),
                                cloudEntry("local", DebtDirection::charge, 1.0),
                                cloudEntry("boom", DebtDirection::charge, 5.0)},
                               true));
    EXPECT_EQ(db.allIds(), (std::vector<std::string>{"known", "local"}));
    EXPECT_EQ(db.row("local").syncedAt, std::nullopt);
    EXPECT_FALSE(db.row("known").deleted);
}

// ---- repayments at the terminals ------------------------------------------------------------

TEST(DebtTransactionsDao, RecordRepaymentStoresOnceAndAnswersARetryWithTheStoredEntry) {
    DebtDatabase db;
    db.seed({charge("c1", "d1", 100.0, hour(0))});
    const DebtTransactionsCompanion request = repayment("r1", "d1", 60.0, hour(5), "e1");

    const RecordedRepayment first = db.record(request);
    EXPECT_TRUE(first.created);
    // The returned row is the one in the table, not an echo of the request.
    EXPECT_EQ(first.row, db.row("r1"));

    // The retry comes later: the server fills in another session and other times.
    DebtTransactionsCompanion retry = request;
    // Session and times are not part of the comparison, so a retry that differs in them is still
    // the same repayment.
    retry.cashierSessionId = "s-later";
    retry.occurredAt = hour(7);
    retry.createdAt = hour(7);
    const RecordedRepayment again = db.record(retry);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.row, first.row);
    // 100 - 60 = 40; a retry stored a second time would have made it -20.
    EXPECT_DOUBLE_EQ(db.balance("d1"), 40.0);
}

TEST(DebtTransactionsDao, RecordRepaymentUnderAStoredIdWithOtherContentIsAConflict) {
    DebtDatabase db;
    // d2 has a debt of its own, so moving the repayment there could not fail for lack of debt.
    db.seed({charge("c1", "d1", 100.0, hour(0)), charge("c2", "d2", 100.0, hour(0))});
    const DebtTransactionsCompanion request = repayment("r1", "d1", 60.0, hour(5), "e1");
    db.record(request);

    struct Case {
        const char* name;
        std::function<void(DebtTransactionsCompanion&)> change;
    };
    // After the first 60 the debt is 40, so a repayment of 61 would also be too high. A conflict
    // is expected all the same, which means the stored id is looked up before the balance is
    // checked. Clearing the employee counts as other content too.
    const std::vector<Case> cases = {
        {"amount", [](auto& c) { c.amount = 61.0; }},
        {"debtor", [](auto& c) { c.debtorId = "d2"; }},
        {"method", [](auto& c) { c.method = "card"; }},
        {"employee", [](auto& c) { c.employeeId = nullptr; }},
        {"note", [](auto& c) { c.note = "other"; }},
        {"an entry of another kind", [](auto& c) { c.direction = "CHARGE"; }},
    };
    const DebtTransactionRow stored = db.row("r1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebtTransactionsCompanion other = request;
        c.change(other);
        try {
            db.record(other);
            ADD_FAILURE() << "no conflict";
        } catch (const RepaymentConflict& e) {
            EXPECT_EQ(e.id(), "r1");
            EXPECT_STREQ(e.what(), "Repayment r1 already exists with different content");
        }
        // The refused request must leave the stored repayment as it was, in all its fields.
        EXPECT_EQ(db.row("r1"), stored);
    }
    EXPECT_DOUBLE_EQ(db.balance("d1"), 40.0);
    EXPECT_DOUBLE_EQ(db.balance("d2"), 100.0);
}

TEST(DebtTransactionsDao, RecordRepaymentChecksTheBalanceItWrites) {
    struct Case {
        const char* name;
        std::vector<DebtTransactionsCompanion> ledger;
        double amount;
        std::optional<std::string> refusal;  // nothing: accepted
    };
    // A repayment may exceed the debt by a cent: 100.01 against 100 passes, 100.02 does not. The
    // last case needs a tolerance on the debt as well: 0.1 + 0.2 - 0.3 leaves a tiny positive rest
    // in binary, which must read as no debt.
    const std::vector<Case> cases = {
        {"the whole debt", {charge("c1", "d1", 100.0, hour(0))}, 100.0, {}},
        {"0.01 above the debt", {charge("c1", "d1", 100.0, hour(0))}, 100.01, {}},
        {"0.02 above the debt",
         {charge("c1", "d1", 100.0, hour(0))},
         100.02,
         "Qaytarish summasi qarzdan ko'p: 100.02 > 100.0"},
        {"a debtor without entries", {}, 1.0, "Bu qarzdorning qarzi yo'q"},
        {"a debtor with only repayments",
         {repayment("r0", "d1", 5.0, hour(0))},
         1.0,
         "Bu qarzdorning qarzi yo'q"},
        {"a debt paid off up to rounding",
         {charge("c1", "d1", 0.1, hour(0)), charge("c2", "d1", 0.2, hour(0)),
          repayment("r0", "d1", 0.3, hour(1))},
         0.01,
         "Bu qarzdorning qarzi yo'q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DebtDatabase db;
        db.seed(c.ledger);
        const double before = db.balance("d1");
        const DebtTransactionsCompanion request = repayment("r1", "d1", c.amount, hour(5));
        if (!c.refusal) {
            EXPECT_TRUE(db.record(request).created);
            // The balance may end just below zero: 100 - 100.01 gives -0.01. The comparison allows
            // for binary rounding.
            EXPECT_NEAR(db.balance("d1"), before - c.amount, 1e-9);
            continue;
        }
        try {
            db.record(request);
            ADD_FAILURE() << "accepted";
        } catch (const RepaymentRefused& e) {
            EXPECT_EQ(e.what(), *c.refusal);
            EXPECT_EQ(e.amount(), c.amount);
        }
        // A refusal leaves no row behind, so the same id can be used for a later attempt.
        EXPECT_EQ(db.run([&](Db& conn) { return db.dao.findById(conn, "r1"); }), std::nullopt);
    }
}

// Two terminals repay the same debt at the same moment, each through its own transaction on
// the real worker: the second sees the first's entry, so together they never exceed the debt.
TEST(DebtTransactionsDao, ConcurrentRepaymentsCannotTogetherExceedTheDebt) {
    DebtDatabase db;
    db.seed({charge("c1", "d1", 100.0, hour(0))});

    int created = 0;
    int refused = 0;
    int failed = 0;
    // The id is taken by value because it has to live in the coroutine while it is suspended. The
    // lambda itself must outlive the running tasks, as they reach the counters through its
    // captures.
    auto attempt = [&](std::string id) -> QCoro::Task<void> {
        // The request is built here and owned by the action, because the worker runs it after this
        // statement is over.
        auto record = [&dao = db.dao, request = repayment(id, "d1", 60.0, hour(5))](Db& c) {
            return dao.recordRepayment(c, request);
        };
        QCoro::Task<RecordedRepayment> task = db->transaction(std::move(record));
        try {
            // A failure inside the transaction surfaces at this await, so the await has to stand
            // inside the try block.
            const RecordedRepayment r = co_await std::move(task);
            if (r.created) ++created;
        } catch (const RepaymentRefused&) {
            ++refused;
        } catch (...) {
            // Counts unexpected errors too; otherwise the total would not reach 3 and the wait
            // below would end without saying why.
            ++failed;
        }
    };
    // Holds the tasks until the test ends. They are all started before any result is awaited, so
    // the attempts really compete.
    std::vector<QCoro::Task<void>> running;
    for (const char* id : {"terminal-1", "terminal-2", "terminal-3"})
        running.push_back(attempt(id));
    ASSERT_TRUE(test::spinUntil([&] { return created + refused + failed == 3; }));

    // Whichever runs first takes 60 of the 100. The 40 left is too little for another 60, so both
    // others are refused.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(failed, 0);
    EXPECT_DOUBLE_EQ(db.balance("d1"), 40.0);
}

}  // namespace
}  // namespace kelmor::db
