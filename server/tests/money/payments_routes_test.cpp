// The payments routes on the real server: a payment stored with its outbox entry and debt
// charge, announced, then closing the order when the close policy allows; the refusals in the
// order a terminal meets them; retries under the same payment id; two payments at once.
#include "server/tests/money/money_server_fixture.h"
#include "server/tests/sync/outbox_entry_bodies.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Sends payments over HTTP and checks the four places where one leaves a trace: the answer, the
// stored payment with its debt charge, the outbox, and the events on the bus. Tests start from
// orders seeded with a total of 100, so the amount paid decides whether the total is reached. A
// body comes from `pay` and is then extended or spoiled, and most requests go out with these
// headers. Refusals and retries are checked by counting rows, entries and events, which must not
// grow.
const Headers kOnDevice = {{"X-Device-Id", "dev-1"}};

// Holds no id, so every request built from it alone is a new payment; a test that wants a retry
// adds an id itself.
Json pay(const std::string& orderId, double amount, const std::string& method = "cash") {
    return Json{{"orderId", orderId}, {"amount", amount}, {"method", method}};
}

TEST(PaymentsRoutes, APaymentThatCoversADineInOrderClosesIt) {
    MoneyServer s;
    s.seedOpenSession("s-1", "dev-1");
    s.seedOrderWith("o1", 100.0);

    Json body = pay("o1", 100.0);
    body["receivedAmount"] = 120;
    body["changeAmount"] = 20;
    // The device id is sent with spaces around it and must be stored trimmed, which is also what
    // lets the open session of dev-1 be found.
    const Answer a = s.post(MoneyServer::payments(), body,
                            {{"X-Device-Id", " dev-1 "}, {"Idempotency-Key", "k-pay-1"}});
    ASSERT_EQ(a.status, 201) << a.raw.body;
    // Checks names and order of the fields. The last three, from `orderClosed` on, describe the
    // effect on the order and are not part of the payment.
    EXPECT_EQ(keysOf(a.json),
              (std::vector<std::string>{
                  "id",         "deviceId",        "orderId",        "cashierSessionId",
                  "amount",     "method",          "receivedAmount", "changeAmount",
                  "cardType",   "referenceNumber", "personName",     "debtorId",
                  "debtorType", "debtDueDate",     "debtNote",       "createdAt",
                  "syncedAt",   "orderClosed",     "order",          "version"}));
    EXPECT_EQ(a.json["deviceId"], "dev-1");
    EXPECT_EQ(a.json["cashierSessionId"], "s-1");
    EXPECT_EQ(a.json["orderClosed"], true);
    EXPECT_EQ(a.json["order"]["status"], "completed");
    // The order was seeded with version 1, and closing it is the one change made to it.
    EXPECT_EQ(a.json["version"], 2);
    EXPECT_EQ(s.stored("o1").status, OrderStatus::completed);

    const std::vector<db::OutboxEntryRow> entries = s.outboxOf("payment");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entityId, a.json["id"]);
    EXPECT_EQ(entries[0].operation, "create");
    EXPECT_EQ(entries[0].idempotencyKey, "k-pay-1");
    // Unlike a customer or a repayment, a payment names the entity it depends on, here its order.
    EXPECT_EQ(entries[0].dependencyType, "order");
    EXPECT_EQ(entries[0].dependencyId, "o1");
    // The answer without its three order fields is the payment itself. The same object is then
    // expected in the outbox, in the event and in the list for the order.
    Json expectedPayload = a.json;
    for (const char* key : {"orderClosed", "order", "version"})
        expectedPayload.erase(key);
    EXPECT_EQ(Json::parse(entries[0].payload), expectedPayload);

    const std::vector<WsMessage> events = s.messagesOf("payment.completed");
    ASSERT_EQ(events.size(), 1u);
    // No target device is set, so the event is not addressed to a single terminal.
    EXPECT_FALSE(events[0].targetDeviceId);
    EXPECT_EQ(keysOf(*events[0].payload),
              (std::vector<std::string>{"payment", "orderId", "deviceId"}));
    EXPECT_EQ((*events[0].payload)["payment"], expectedPayload);
    // Closing the order announces its own event besides the one for the payment.
    EXPECT_EQ(s.messagesOf("order.statusChanged").size(), 1u);

    const Answer listed = s.call("GET", MoneyServer::payments("/order/o1"));
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.json, Json::array({expectedPayload}));
}

// What the payment does to the order: the close policy of the branch, the order's state.
TEST(PaymentsRoutes, WhetherThePaymentClosesTheOrder) {
    struct Case {
        const char* label;
        OrderType type;
        OrderStatus status;
        double paid;
        bool closed;
        OrderStatus after;
    };
    // Only the second case pays less than the total. The other two pay it in full and still do not
    // close the order: one waits to be handed over, and one was completed before the payment came.
    const Case cases[] = {
        {"own takeaway stays for the hand-over", OrderType::takeaway, OrderStatus::ready, 100,
         false, OrderStatus::ready},
        {"part of a dine-in order", OrderType::dineIn, OrderStatus::ready, 60, false,
         OrderStatus::ready},
        {"a completed order takes the payment", OrderType::dineIn, OrderStatus::completed, 100,
         false, OrderStatus::completed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new server for each case, so that the id o1 can be used again and the count of
        // payments starts from zero.
        MoneyServer s;
        s.seedOrderWith("o1", 100.0, [&](Order& o) {
            o.orderType = c.type;
            o.status = c.status;
        });
        const Answer a = s.post(MoneyServer::payments(), pay("o1", c.paid), kOnDevice);
        ASSERT_EQ(a.status, 201) << a.raw.body;
        EXPECT_EQ(a.json["orderClosed"], c.closed);
        // The order is sent along only when the payment closed it; otherwise the key is missing,
        // not null.
        EXPECT_FALSE(a.json.contains("order"));
        EXPECT_EQ(s.stored("o1").status, c.after);
        EXPECT_EQ(s.paymentsOf("o1").size(), 1u);
    }
}

// The first failing check answers and nothing is stored.
TEST(PaymentsRoutes, Refusals) {
    // `code` is compared only where a case sets it; the others check status and text alone.
    struct Case {
        const char* label;
        Json body;
        Headers headers;
        int status;
        std::string detail;
        std::optional<std::string> code;
    };
    // Erased, not emptied, because a missing field and an empty one are separate cases with the
    // same expected answer.
    Json noOrder = pay("o1", 10);
    noOrder.erase("orderId");
    Json noMethod = pay("o1", 10);
    noMethod.erase("method");
    Json noAmount = pay("o1", 10);
    noAmount.erase("amount");
    Json textAmount = pay("o1", 10);
    textAmount["amount"] = "10";
    // Authorized by boss, who has the permission, so the request gets past that check and fails on
    // the missing debtor.
    Json debtNoDebtor = pay("o1", 10, "debt");
    debtNoDebtor["employeeId"] = "boss";
    // The order belongs to waiter w-1, and no user "other" is seeded, so the authorization finds
    // nobody.
    Json foreign = pay("w-order", 10);
    foreign["employeeId"] = "other";
    // 0.004 is above zero but rounds to 0 tiyin, so it is refused like zero. 1e300 passes that
    // check and fails on the upper limit instead.
    const Case cases[] = {
        {"no order id", noOrder, kOnDevice, 400, "orderId required", {}},
        {"empty order id", pay("", 10), kOnDevice, 400, "orderId required", {}},
        {"unknown order", pay("nope", 10), kOnDevice, 404, "Order nope not found", {}},
        {"cancelled order", pay("cancelled", 10), kOnDevice, 409,
         "Buyurtma bekor qilingan — to'lovni qabul qilib bo'lmaydi.", "order-cancelled"},
        {"another waiter's order",
         foreign,
         kOnDevice,
         403,
         "Authorizing employee not found: other",
         {}},
        {"no amount", noAmount, kOnDevice, 400, "amount must be > 0", {}},
        {"amount as text", textAmount, kOnDevice, 400, "amount must be > 0", {}},
        {"zero", pay("o1", 0), kOnDevice, 400, "amount must be > 0", {}},
        {"negative", pay("o1", -5), kOnDevice, 400, "amount must be > 0", {}},
        {"less than a tiyin", pay("o1", 0.004), kOnDevice, 400, "amount must be > 0", {}},
        {"beyond any sum", pay("o1", 1e300), kOnDevice, 400, "amount is out of range", {}},
        {"no method", noMethod, kOnDevice, 400, "method field required", {}},
        {"method in capitals",
         pay("o1", 10, "CASH"),
         kOnDevice,
         400,
         "Unknown payment method CASH",
         {}},
        {"debt without a debtor", debtNoDebtor, kOnDevice, 400, "debtorId required", {}},
        {"no device", pay("o1", 10), {}, 400, "X-Device-Id header required", {}},
        {"blank device",
         pay("o1", 10),
         {{"X-Device-Id", "  "}},
         400,
         "X-Device-Id header required",
         {}},
        {"aggregator order without a session", pay("uzum", 10), kOnDevice, 409,
         "Smena ochilmagan — to'lovni qabul qilib bo'lmaydi. Avval smenani oching.",
         "shift_required"},
    };
    // No session is opened on this server. That is what makes the aggregator order fail, while own
    // orders may be paid without one.
    MoneyServer s;
    s.seedUser("boss", {"finance.debts.create"});
    s.seedOrderWith("o1", 100.0);
    s.seedOrderWith("cancelled", 100.0, [](Order& o) { o.status = OrderStatus::cancelled; });
    // Has a waiter of its own, which is why paying it as somebody else needs an authorization.
    s.seedOrderWith("w-order", 100.0, [](Order& o) { o.waiterId = "w-1"; });
    s.seedOrderWith("uzum", 100.0, [](Order& o) { o.source = OrderSource::uzumTezkor; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer a = s.post(MoneyServer::payments(), c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
        if (c.code) {
            EXPECT_EQ(a.json["code"], *c.code);
        }
    }
    // Checked once after the loop: one server took all the refused requests, so a trace left by
    // any of them would show here.
    EXPECT_TRUE(s.outboxOf("payment").empty());
    EXPECT_TRUE(s.messagesOf("payment.completed").empty());
    for (const char* order : {"o1", "cancelled", "w-order", "uzum"})
        EXPECT_TRUE(s.paymentsOf(order).empty()) << order;
}

// With the force-close setting the till takes payments for, and closes, anyone's order.
TEST(PaymentsRoutes, ForceCloseLetsTheTillPayAnotherWaitersOrder) {
    // The setting has to be in the configuration before the server is built, since the constructor
    // starts it at once.
    ServerConfig config = loopbackConfig();
    config.forceCloseOrders = true;
    MoneyServer s("RESTAURANT", config);
    s.seedOrderWith("w-order", 100.0, [](Order& o) { o.waiterId = "w-1"; });
    Json body = pay("w-order", 100);
    // The same waiter and unknown employee that are answered with 403 in the refusals; only the
    // setting differs.
    body["employeeId"] = "other";
    const Answer a = s.post(MoneyServer::payments(), body, kOnDevice);
    ASSERT_EQ(a.status, 201) << a.raw.body;
    EXPECT_EQ(a.json["orderClosed"], true);
    EXPECT_EQ(s.stored("w-order").status, OrderStatus::completed);
}

// The session a payment counts towards: the device's open one, else the order's, else the drawer
// open elsewhere when it was taken; an own order may be paid without any, an aggregator order
// only in one.
TEST(PaymentsRoutes, SessionOfThePayment) {
    // The steps build on each other. Sessions are opened one after another between the payments,
    // so each check holds only at its place in the sequence.
    MoneyServer s;
    s.seedOrderWith("own", 100.0);
    s.seedOrderWith("own-in-s9", 100.0, [](Order& o) { o.cashierSessionId = "s-9"; });
    s.seedOrderWith("yandex-in-s9", 100.0, [](Order& o) {
        o.source = OrderSource::yandexEats;
        o.cashierSessionId = "s-9";
    });
    // Pays 1 of 100 each time, so an order stays open and can be paid again after the next session
    // is opened. "own" is paid three times and is still far from its total.
    auto sessionOf = [&](const std::string& orderId) {
        const Answer a = s.post(MoneyServer::payments(), pay(orderId, 1), kOnDevice);
        EXPECT_EQ(a.status, 201) << a.raw.body;
        return a.json["cashierSessionId"];
    };
    EXPECT_EQ(sessionOf("own"), nullptr);
    EXPECT_EQ(sessionOf("own-in-s9"), "s-9");
    // An aggregator order is accepted here although no drawer has been opened, because the session
    // stored on the order is enough.
    EXPECT_EQ(sessionOf("yandex-in-s9"), "s-9");
    s.seedOpenSession("s-other", "dev-9");
    // A session open on another device is used only now that neither dev-1 nor the order has one
    // to offer.
    EXPECT_EQ(sessionOf("own"), "s-other");
    // The order's own session comes before the one open on dev-9.
    EXPECT_EQ(sessionOf("own-in-s9"), "s-9");
    s.seedOpenSession("s-1", "dev-1");
    EXPECT_EQ(sessionOf("own"), "s-1");
    // The open session of the paying device comes first, even before the session stored on the
    // order.
    EXPECT_EQ(sessionOf("own-in-s9"), "s-1");
}

// A till without an open session still takes the payment of an own order; its outbox entry
// waits for a session to book it under rather than being refused for good.
TEST(PaymentsRoutes, APaymentWithoutASessionWaitsInTheOutboxForOne) {
    MoneyServer s;
    s.seedOrderWith("own", 100.0);
    const Answer a = s.post(MoneyServer::payments(), pay("own", 40), kOnDevice);
    ASSERT_EQ(a.status, 201) << a.raw.body;
    EXPECT_EQ(a.json["cashierSessionId"], nullptr);

    const std::vector<db::OutboxEntryRow> entries = s.outboxOf("payment");
    ASSERT_EQ(entries.size(), 1u);
    const Json payload = Json::parse(entries[0].payload);
    // The type of the exception carries the meaning: `MissingCloudContext` means the entry can be
    // tried again later, while `std::invalid_argument` would mean it can never be sent. Returning
    // normally is a failure as well.
    try {
        outboxRequestBody("payment", payload);
        ADD_FAILURE() << "mapped without a session";
    } catch (const MissingCloudContext& e) {
        EXPECT_EQ(std::string(e.what()), "Payment " + a.json["id"].get<std::string>() +
                                             " has no cashier session; the cloud books a "
                                             "payment only to one");
    } catch (const std::invalid_argument& e) {
        ADD_FAILURE() << "refused for good: " << e.what();
    }
    // A session opened later books it.
    const auto body = outboxRequestBody("payment", payload, {.cashierSessionId = "s-7"});
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["cashierSessionId"], "s-7");
    EXPECT_EQ((*body)["amount"], 40.0);
}

TEST(PaymentsRoutes, DebtPaymentsNeedAnAuthorizedEmployeeAndChargeTheLedgerOnce) {
    MoneyServer s;
    s.seedOpenSession("s-1", "dev-1");
    // One user for each outcome: cashier is active but lacks the permission, boss has it, and
    // retired has it but is inactive.
    s.seedUser("cashier", {"orders.orders.edit"});
    s.seedUser("boss", {"finance.debts.create"});
    s.seedUser("retired", {"finance.debts.create"}, /*active=*/false);
    s.seedOrderWith("o1", 100.0);
    Json debt = pay("o1", 40, "debt");
    // Sent with spaces; the charge and the balance below are looked up under the trimmed c-7.
    debt["debtorId"] = " c-7 ";
    debt["debtDueDate"] = "2024-06-01";
    debt["debtNote"] = "till Friday";

    struct Refusal {
        std::optional<std::string> employee;
        std::string detail;
    };
    for (const Refusal& r : {Refusal{std::nullopt, "Authorizing employee is required"},
                             Refusal{"  ", "Authorizing employee is required"},
                             Refusal{"ghost", "Authorizing employee not found: ghost"},
                             Refusal{"retired", "Authorizing employee not found: retired"},
                             Refusal{"cashier", "Missing permission: finance.debts.create"}}) {
        SCOPED_TRACE(r.detail);
        Json body = debt;
        // Each body is a new copy of `debt`. For nullopt the field is left out entirely, which
        // must be answered like a blank one. An inactive user is answered like an unknown one.
        if (r.employee) body["employeeId"] = *r.employee;
        const Answer a = s.post(MoneyServer::payments(), body, kOnDevice);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.detail(), r.detail);
    }
    // The refused bodies carried no payment id, so the check goes by the order.
    EXPECT_TRUE(s.paymentsOf("o1").empty());

    debt["employeeId"] = "boss";
    // A fixed id lets the charge be found by its payment and lets the second request be recognized
    // as the same payment.
    debt["id"] = "pay-debt-1";
    const Answer a = s.post(MoneyServer::payments(), debt, kOnDevice);
    ASSERT_EQ(a.status, 201) << a.raw.body;
    EXPECT_EQ(a.json["debtorId"], "c-7");
    const std::optional<db::DebtTransactionRow> charge = s.chargeOf("pay-debt-1");
    ASSERT_TRUE(charge);
    EXPECT_EQ(charge->direction, "CHARGE");
    EXPECT_EQ(charge->debtorId, "c-7");
    EXPECT_EQ(charge->debtorType, "CUSTOMER");
    EXPECT_EQ(charge->amount, 40.0);
    EXPECT_EQ(charge->orderId, "o1");
    EXPECT_EQ(charge->cashierSessionId, "s-1");
    // The due date was sent as a plain day and is stored as midnight of that day in local time.
    EXPECT_EQ(charge->dueDate, localAt(2024, 6, 1));
    EXPECT_EQ(charge->note, "till Friday");
    // A charge has no method of its own, although the payment behind it has "debt".
    EXPECT_FALSE(charge->method);

    // The same payment again, as a terminal retries it: the stored one answers.
    const Answer again = s.post(MoneyServer::payments(), debt, kOnDevice);
    ASSERT_EQ(again.status, 200) << again.raw.body;
    EXPECT_EQ(again.json["id"], "pay-debt-1");
    // The same creation time shows that the stored payment is answered and not a newly made one.
    EXPECT_EQ(again.json["createdAt"], a.json["createdAt"]);
    EXPECT_EQ(again.json["orderClosed"], false);
    // Counts the entries themselves, since a second charge for the same payment would be added
    // under the same session.
    const std::vector<db::DebtTransactionRow> ledger =
        s.run([](db::Db& c) { return db::DebtTransactionsDao{}.listBySession(c, "s-1"); });
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].paymentId, "pay-debt-1");
    // The debt stays at 40; charging the retry as well would have made it 80.
    EXPECT_EQ(s.run([](db::Db& c) { return db::DebtTransactionsDao{}.balanceOf(c, "c-7"); }), 40.0);
    EXPECT_EQ(s.outboxOf("payment").size(), 1u);
    EXPECT_EQ(s.messagesOf("payment.completed").size(), 1u);
}

// A payment id the terminal chose names one payment: the same content again is a retry that
// writes nothing, other content a clash.
TEST(PaymentsRoutes, PaymentIdChosenByTheTerminal) {
    MoneyServer s;
    s.seedOrderWith("o1", 100.0);
    s.seedOrderWith("o2", 100.0);
    // The card type and creation time are set explicitly because they belong to the content that
    // is compared. A retry has to repeat them.
    Json first = pay("o1", 30);
    first["id"] = "p-1";
    first["cardType"] = "UZCARD";
    first["createdAt"] = "2024-05-01T10:00:00Z";
    ASSERT_EQ(s.post(MoneyServer::payments(), first, kOnDevice).status, 201);

    // `change` edits a copy of the first body, so each case differs from the stored payment in one
    // field at most.
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        int status;
    };
    // Amounts are compared in tiyin: 30.000001 rounds to the same 3000 tiyin as 30, whereas 31 is
    // a different sum. A creation time one second later is already a clash.
    const Case cases[] = {
        {"identical", [](Json&) {}, 200},
        {"the same amount written otherwise", [](Json& b) { b["amount"] = 30.000001; }, 200},
        {"another amount", [](Json& b) { b["amount"] = 31; }, 409},
        {"another order", [](Json& b) { b["orderId"] = "o2"; }, 409},
        {"another method", [](Json& b) { b["method"] = "card"; }, 409},
        {"another card", [](Json& b) { b["cardType"] = "HUMO"; }, 409},
        {"another time", [](Json& b) { b["createdAt"] = "2024-05-01T10:00:01Z"; }, 409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Json body = first;
        c.change(body);
        const Answer a = s.post(MoneyServer::payments(), body, kOnDevice);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        if (c.status == 409) {
            EXPECT_EQ(a.detail(), "Payment p-1 already exists");
        }
        if (c.status == 200) {
            // The stored amount is answered, not the 30.000001 that one of the retries sent.
            EXPECT_EQ(a.json["amount"], 30.0);
        }
    }
    EXPECT_EQ(s.paymentsOf("o1").size(), 1u);
    EXPECT_EQ(s.paymentsOf("o1")[0].amount, 30.0);
    // The clash over another order must not leave a payment on that order either.
    EXPECT_TRUE(s.paymentsOf("o2").empty());
    EXPECT_EQ(s.outboxOf("payment").size(), 1u);
    EXPECT_EQ(s.messagesOf("payment.completed").size(), 1u);
}

// Two payments, each of which completes the order's total, reach the server at the same time:
// the order is completed once, and exactly one answer says so.
TEST(PaymentsRoutes, TwoPaymentsCompletingTheTotalAtOnceCloseTheOrderOnce) {
    MoneyServer s;
    s.seedOrderWith("o1", 100.0);
    // Half of the total is already paid, so either request for 50 is enough to reach 100 on its
    // own.
    s.seedPaymentOf("p-0", "o1", 50.0, PaymentType::cash, std::nullopt);

    HttpTestClient first(s.port);
    HttpTestClient second(s.port);
    // Both requests send the same body without an id, so they are two separate payments and not a
    // retry.
    const std::string body = pay("o1", 50).dump();
    // Both go out on separate connections before either answer is read, which lets the server
    // handle them together.
    first.send(HttpTestClient::format("POST", MoneyServer::payments(), kOnDevice, body));
    second.send(HttpTestClient::format("POST", MoneyServer::payments(), kOnDevice, body));
    const std::optional<RawResponse> a = first.read();
    const std::optional<RawResponse> b = second.read();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->status, 201) << a->body;
    ASSERT_EQ(b->status, 201) << b->body;
    const bool closedA = Json::parse(a->body)["orderClosed"];
    const bool closedB = Json::parse(b->body)["orderClosed"];
    // Either request may come first, so the check is only that the two answers differ: one closed
    // the order and the other did not.
    EXPECT_NE(closedA, closedB);

    EXPECT_EQ(s.stored("o1").status, OrderStatus::completed);
    // Counts the recorded changes to completed, since the final status alone would look the same
    // after closing twice.
    int completions = 0;
    for (const db::OrderStatusEventRow& e : s.statusEvents("o1"))
        completions += e.toStatus == "completed" ? 1 : 0;
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(s.outboxOf("order_status").size(), 1u);
    EXPECT_EQ(s.messagesOf("order.statusChanged").size(), 1u);
    // The seeded p-0 and both new payments: the one that did not close the order is kept too,
    // which brings the paid sum to 150.
    EXPECT_EQ(s.paymentsOf("o1").size(), 3u);
}

}  // namespace
}  // namespace kelmor::test
