// The debt routes on the real server over a real database file: repayments stored once per id
// with their outbox entry, the balance decided in tiyin inside the write, refusals in the order
// a terminal meets them; the debtor list with its filters, names and order.
#include "server/tests/money/money_server_fixture.h"

#include "core/models/customer.h"
#include "local_db/src/dao/customers_dao.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Seeds a debt ledger, sends repayments and debtor queries over HTTP, and checks the answers
// against the ledger and the outbox. Charges and earlier repayments are written by `ledger`
// straight through the DAO, so only requests made with `repay` or a raw client exercise the route.
// A debtor's balance is the sum of the charges less the repayments and deductions, and the
// expected figures follow from the seeded rows. Times are given relative to now, or to a fixed
// local day where calendar filters matter.
struct DebtsServer : MoneyServer {
    void ledger(const std::string& id, const std::string& debtorId, const char* direction,
                double amount, const DateTime& at, std::optional<DateTime> due = std::nullopt,
                std::optional<std::string> employeeId = std::nullopt,
                const char* debtorType = "CUSTOMER") {
        // The arguments are captured by value, and `at` fills both `occurredAt` and `createdAt`,
        // so a seeded entry looks as if it was recorded at the moment it happened.
        run([=](db::Db& c) {
            db::DebtTransactionsDao{}.insertIfAbsent(
                c, db::DebtTransactionsCompanion::insert({.id = id,
                                                          .deviceId = "dev-1",
                                                          .direction = direction,
                                                          .debtorType = debtorType,
                                                          .debtorId = debtorId,
                                                          .amount = amount,
                                                          .employeeId = employeeId,
                                                          .occurredAt = at,
                                                          .dueDate = due,
                                                          .createdAt = at}));
        });
    }
    // Sends the device header unless told otherwise; a test that wants a request without a device
    // passes `{}`.
    Answer repay(const Json& body, const Headers& headers = {{"X-Device-Id", "dev-1"}}) {
        return post(debts("/repayments"), body, headers);
    }
    std::optional<db::DebtTransactionRow> entry(const std::string& id) {
        return run([id](db::Db& c) { return db::DebtTransactionsDao{}.findById(c, id); });
    }
    static std::string debts(const std::string& rest) { return "/api/v1/pos/debts" + rest; }
};

// Holds only the three required fields. Method, note and time are added by the tests that need
// them.
Json repayment(const std::string& id, double amount, const std::string& debtor = "c-1") {
    return Json{{"id", id}, {"debtorId", debtor}, {"amount", amount}};
}

// The debt is 60 + 40 = 100.00, or 10000 tiyin, and the repayment is 10001 tiyin. One tiyin over
// is accepted; the refusals below show that 100.02, two over, is not.
TEST(DebtsRoutes, RepaymentStoredWithItsOutboxEntryAndAllowedOneTiyinOverTheDebt) {
    DebtsServer s;
    // Opened for the same device that the request names, which is how the repayment gets its
    // session without sending one.
    s.seedOpenSession("s-1", "dev-1");
    s.ledger("ch-1", "c-1", "CHARGE", 60.0, s.ago(std::chrono::hours(2)));
    s.ledger("ch-2", "c-1", "CHARGE", 40.0, s.ago(std::chrono::hours(1)));

    // The id must come back trimmed and the method in lower case, while the note keeps its spaces.
    Json body = repayment(" r-1 ", 100.01);
    body["method"] = "CARD";
    body["note"] = " by card ";
    body["occurredAt"] = "2024-05-01T10:00:00Z";
    const Answer a = s.repay(body, {{"X-Device-Id", "dev-1"}, {"Idempotency-Key", "key-1"}});
    ASSERT_EQ(a.status, 201) << a.raw.body;
    EXPECT_EQ(a.json["id"], "r-1");
    EXPECT_EQ(a.json["direction"], "REPAYMENT");
    EXPECT_EQ(a.json["debtorType"], "CUSTOMER");
    EXPECT_EQ(a.json["amount"], 100.01);
    EXPECT_EQ(a.json["method"], "card");
    EXPECT_EQ(a.json["note"], " by card ");
    EXPECT_EQ(a.json["cashierSessionId"], "s-1");  // the device's open session
    // The time sent without a fraction is answered with milliseconds, so the text differs although
    // the instant is the same.
    EXPECT_EQ(a.json["occurredAt"], "2024-05-01T10:00:00.000Z");

    const std::vector<db::OutboxEntryRow> queued = s.outboxOf("debt_repayment");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].entityId, "r-1");
    EXPECT_EQ(queued[0].operation, "create");
    EXPECT_EQ(queued[0].idempotencyKey, "key-1");
    EXPECT_EQ(queued[0].dependencyType, std::nullopt);
    // The outbox carries the same object as the answer, including the normalized id and method.
    EXPECT_EQ(Json::parse(queued[0].payload), a.json);

    const Answer balance = s.call("GET", DebtsServer::debts("/debtors/c-1/balance"));
    ASSERT_EQ(balance.status, 200);
    EXPECT_EQ(balance.json["debtorId"], "c-1");
    // Compared with a tolerance because 100 - 100.01 in doubles is not exactly -0.01. The balance
    // may go below zero by the allowed tiyin.
    EXPECT_NEAR(balance.json["balance"].get<double>(), -0.01, 1e-9);
}

// The first failing check answers and nothing is written.
TEST(DebtsRoutes, RepaymentRefusals) {
    struct Case {
        const char* label;
        Json body;
        Headers headers;
        std::string detail;
    };
    const Headers device{{"X-Device-Id", "dev-1"}};
    // Takes the body by value, so `base` stays unchanged and each case differs from a valid
    // request only in the field it names. Calls can be nested to spoil two fields at once.
    auto with = [](Json body, const char* key, Json value) {
        body[key] = std::move(value);
        return body;
    };
    // Valid as it stands: it repays 50 of the 100 that c-1 owes, so each case fails only because
    // of its own change.
    const Json base = repayment("r-9", 50.0);
    // An amount of 0.004 is positive but rounds to 0 tiyin, so it gets the same answer as zero.
    // The case with both no debt and a transfer has two faults, and its expected text fixes which
    // check comes first.
    const Case cases[] = {
        {"no id", Json{{"debtorId", "c-1"}, {"amount", 5}}, device,
         "id required (idempotency key)"},
        {"blank id", with(base, "id", "  "), device, "id required (idempotency key)"},
        {"no debtor", with(base, "debtorId", " "), device, "debtorId required"},
        {"zero", with(base, "amount", 0), device, "amount must be > 0"},
        {"below a tiyin", with(base, "amount", 0.004), device, "amount must be > 0"},
        {"amount as text", with(base, "amount", "5"), device, "amount must be > 0"},
        {"two tiyin over the debt", with(base, "amount", 100.02), device,
         "Qaytarish summasi qarzdan ko'p: 100.02 > 100.0"},
        {"no debt", with(base, "debtorId", "c-paid"), device, "Bu qarzdorning qarzi yo'q"},
        {"only repayments", with(base, "debtorId", "c-over"), device, "Bu qarzdorning qarzi yo'q"},
        // The balance is checked before the method and the device.
        {"no debt and a transfer", with(with(base, "debtorId", "c-paid"), "method", "transfer"),
         device, "Bu qarzdorning qarzi yo'q"},
        {"transfer", with(base, "method", "transfer"), device,
         "Qarz qaytarish faqat naqd yoki karta bo'lishi mumkin: transfer"},
        {"no device", base, {}, "X-Device-Id header required"},
    };
    DebtsServer s;
    s.ledger("ch-1", "c-1", "CHARGE", 100.0, s.ago(std::chrono::hours(3)));
    // In doubles 0.1 + 0.2 - 0.3 leaves about 5.6e-17, which would look like a debt. In tiyin it
    // is 10 + 20 - 30 = 0, so the route must answer that nothing is owed.
    s.ledger("ch-2", "c-paid", "CHARGE", 0.1, s.ago(std::chrono::hours(3)));
    s.ledger("ch-3", "c-paid", "CHARGE", 0.2, s.ago(std::chrono::hours(3)));
    s.ledger("rp-1", "c-paid", "REPAYMENT", 0.3, s.ago(std::chrono::hours(2)));
    // A repayment with no charge gives a balance of -5, which must be treated like no debt.
    s.ledger("rp-2", "c-over", "REPAYMENT", 5.0, s.ago(std::chrono::hours(2)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer a = s.repay(c.body, c.headers);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.detail(), c.detail);
    }
    // The cases with a usable id all send r-9, so one lookup after the loop covers them.
    EXPECT_EQ(s.entry("r-9"), std::nullopt);
    EXPECT_TRUE(s.outboxOf("debt_repayment").empty());
}

// A known id answers the stored repayment whatever the body says now, and queues its outbox
// entry again once the first one was pushed and removed.
TEST(DebtsRoutes, RepeatedIdAnswersTheStoredRowAndRequeuesAMissingEntry) {
    DebtsServer s;
    s.ledger("ch-1", "c-1", "CHARGE", 100.0, s.ago(std::chrono::hours(3)));
    const Answer first = s.repay(repayment("r-1", 30.0));
    ASSERT_EQ(first.status, 201) << first.raw.body;
    // A repayment leaves the field out when there is no session, where a payment answers it as
    // null.
    EXPECT_FALSE(first.json.contains("cashierSessionId"));  // no open session: none

    // This body has no debtor, an amount in text and no device header, each of which is refused
    // for a new id. The 200 shows that the stored id is looked up before those checks.
    const Answer again = s.repay(Json{{"id", "r-1"}, {"amount", "nonsense"}}, {});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json, first.json);
    ASSERT_EQ(s.outboxOf("debt_repayment").size(), 1u);
    EXPECT_EQ(s.outboxOf("debt_repayment")[0].idempotencyKey, "r-1");  // no header: the id

    // Empties the outbox to stand for an entry that has been pushed, while the repayment itself
    // stays in the ledger.
    s.run([](db::Db& c) { c.executeScript("DELETE FROM outbox_entries"); });
    // The new amount of 99 must have no effect: the answer is still the first one, and the balance
    // below is 100 - 30 = 70.
    const Answer later = s.repay(repayment("r-1", 99.0));
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.json, first.json);
    // The entry is back, and only once.
    EXPECT_EQ(s.outboxOf("debt_repayment").size(), 1u);
    EXPECT_NEAR(
        s.call("GET", DebtsServer::debts("/debtors/c-1/balance")).json["balance"].get<double>(),
        70.0, 1e-9);
}

// Two terminals repay one debt at the same moment: the balance is read inside each write, so
// together they never repay more than is owed.
TEST(DebtsRoutes, RacingRepaymentsCannotTogetherExceedTheDebt) {
    DebtsServer s;
    s.ledger("ch-1", "c-1", "CHARGE", 100.0, s.ago(std::chrono::hours(3)));
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    // Any one repayment of 60 fits into the debt of 100, but it leaves 40, so the next 60 must be
    // refused. The ids differ, so none of the requests counts as a retry of another.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(s.port));
        // Formatted by hand because `repay` waits for its answer; sending all three first lets
        // them overlap.
        clients.back()->send(HttpTestClient::format(
            "POST", DebtsServer::debts("/repayments"), {{"X-Device-Id", "dev-1"}},
            repayment("r-" + std::to_string(i), 60.0).dump()));
    }
    int created = 0;
    int refused = 0;
    for (auto& client : clients) {
        const std::optional<RawResponse> r = client->read();
        ASSERT_TRUE(r);
        // The winner is not fixed, so statuses are counted: one 201 and two 400 account for all
        // three requests.
        if (r->status == 201) ++created;
        if (r->status == 400) ++refused;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(s.outboxOf("debt_repayment").size(), 1u);
}

// The repayment and its outbox entry are one write.
TEST(DebtsRoutes, AFailedOutboxWriteStoresNoRepayment) {
    DebtsServer s;
    s.ledger("ch-1", "c-1", "CHARGE", 100.0, s.ago(std::chrono::hours(3)));
    s.failOutboxInsertsOf("debt_repayment");
    // The amount is well within the debt, so the 500 can only come from the failed outbox insert.
    EXPECT_EQ(s.repay(repayment("r-1", 10.0)).status, 500);
    EXPECT_EQ(s.entry("r-1"), std::nullopt);
}

TEST(DebtsRoutes, DebtorDayFilterRefusals) {
    DebtsServer s;
    struct Case {
        const char* query;
        std::string detail;
    };
    // Shape and calendar are separate checks with separate texts: 2026-13-01 has the right shape
    // but no such month, while 2026-2-3 lacks the leading zeros and fails on its shape.
    const Case cases[] = {
        {"?from=2026-02-30", "from must be a valid calendar day"},
        {"?to=2026-13-01", "to must be a valid calendar day"},
        {"?from=2026-2-3", "from must be yyyy-MM-dd"},
        {"?to=2026-02-03T00", "to must be yyyy-MM-dd"},
        {"?from=2026-03-02&to=2026-03-01", "to must not be before from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", DebtsServer::debts("/debtors") + c.query);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.detail(), c.detail);
    }
}

// Builds four debtors once, three open and one settled, and queries them in several ways. The
// amounts and times of the entries depend on each other, so changing one can alter the balance,
// the order or the day filter in a later check.
TEST(DebtsRoutes, DebtorListWithNamesStatusesDaysAndOrder) {
    DebtsServer s;
    // The names expected below, such as "Name of e-1", come from these users; an employee debtor
    // is named from the users and a customer from the customers table.
    s.seedUser("e-1", {});
    s.seedUser("cashier", {});
    s.run(
        [](db::Db& c) { db::CustomersDao{}.upsert(c, Customer{.id = "c-open", .name = "Anvar"}); });
    // A local time, because the day filter is checked against calendar days. Noon leaves room to
    // add an hour or two without reaching the next day.
    const DateTime day = localAt(2026, 3, 10, 12);
    const DateTime due = localAt(2026, 3, 20, 0);
    // Open: owes 30 of 50, its first charge covered, the second one due.
    s.ledger("a1", "c-open", "CHARGE", 20.0, day, due.addSeconds(-86400));
    s.ledger("a2", "c-open", "CHARGE", 30.0, day.addSeconds(60), due);
    // Repayments cover the oldest charge first: these 20 pay off a1, so the oldest due date still
    // open is that of a2, 20 March, and not a1's 19 March.
    s.ledger("a3", "c-open", "REPAYMENT", 20.0, day.addSeconds(3600));
    // Settled employee: its latest lowering entry settles it.
    s.ledger("b1", "e-1", "CHARGE", 10.0, day.addSeconds(-86400), due, std::nullopt, "EMPLOYEE");
    // Entered by the employee e-1, so that the settling entry below has a different author and the
    // two cannot be confused.
    s.ledger("b2", "e-1", "REPAYMENT", 4.0, day.addSeconds(-80000), std::nullopt, "e-1",
             "EMPLOYEE");
    // Brings the balance to 10 - 4 - 6 = 0. Being the last entry that lowers the debt, it supplies
    // the settling time and the settling employee.
    s.ledger("b3", "e-1", "PAYROLL_DEDUCTION", 6.0, day.addSeconds(7200), std::nullopt, "cashier",
             "EMPLOYEE");
    // Two open debtors of equal last activity: by id.
    s.ledger("c1", "c-z", "CHARGE", 5.0, day.addSeconds(-172800));
    // Seeded after c-z but expected before it, so the order by id cannot pass by mere order of
    // insertion.
    s.ledger("c2", "c-y", "CHARGE", 5.0, day.addSeconds(-172800));

    // Without a status only open debtors are listed, the most recently active first: c-open on 10
    // March, then the two whose last entry is from 8 March.
    const Answer open = s.call("GET", DebtsServer::debts("/debtors"));
    ASSERT_EQ(open.status, 200) << open.raw.body;
    ASSERT_EQ(open.json.size(), 3u);
    EXPECT_EQ(open.json[0]["debtorId"], "c-open");
    EXPECT_EQ(open.json[0]["name"], "Anvar");
    EXPECT_EQ(open.json[0]["balance"], 30.0);
    EXPECT_EQ(open.json[0]["oldestDueDate"], "2026-03-20");
    EXPECT_FALSE(open.json[0].contains("settledAt"));
    EXPECT_EQ(open.json[1]["debtorId"], "c-y");
    EXPECT_FALSE(open.json[1].contains("name"));  // no such customer
    EXPECT_EQ(open.json[2]["debtorId"], "c-z");

    // The status is accepted in mixed case here, and in upper and lower case for "all" below.
    const Answer settled = s.call("GET", DebtsServer::debts("/debtors?status=Settled"));
    ASSERT_EQ(settled.json.size(), 1u);
    const Json& e = settled.json[0];
    EXPECT_EQ(e["debtorId"], "e-1");
    EXPECT_EQ(e["debtorType"], "EMPLOYEE");
    EXPECT_EQ(e["name"], "Name of e-1");
    // The expected text is built from b3's own time converted to UTC, so the check holds in any
    // local time zone.
    EXPECT_EQ(e["settledAt"], day.addSeconds(7200).toUtc().toIsoString());
    EXPECT_EQ(e["settledByEmployeeId"], "cashier");
    EXPECT_EQ(e["settledByName"], "Name of cashier");
    // With nothing left to pay there is no due date to show, although b1 had one.
    EXPECT_FALSE(e.contains("oldestDueDate"));

    // The three open debtors and the settled one.
    EXPECT_EQ(s.call("GET", DebtsServer::debts("/debtors?status=ALL")).json.size(), 4u);
    // "to" equal to "from": the debtors charged on that day.
    const Answer oneDay =
        s.call("GET", DebtsServer::debts("/debtors?status=all&from=2026-03-10&to=2026-03-10"));
    // e-1 also has an entry on 10 March, but it is a deduction; its charge is from 9 March, so it
    // is left out.
    ASSERT_EQ(oneDay.json.size(), 1u);
    EXPECT_EQ(oneDay.json[0]["debtorId"], "c-open");

    const Answer history = s.call("GET", DebtsServer::debts("/debtors/c-open/history?size=2"));
    ASSERT_EQ(history.status, 200);
    // c-open has three entries, and the limit of 2 cuts off the oldest, a1.
    ASSERT_EQ(history.json.size(), 2u);
    EXPECT_EQ(history.json[0]["id"], "a3");  // newest first
    EXPECT_EQ(history.json[1]["id"], "a2");
    EXPECT_EQ(s.call("GET", DebtsServer::debts("/debtors/c-open/history?size=0")).status, 400);
}

}  // namespace
}  // namespace kelmor::test
