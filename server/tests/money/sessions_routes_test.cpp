// The cashier session routes on the real server: opening (numbering, accounting day, adoption
// of orders, the one session per cashier and per device), the live totals, and closing (open
// orders, the counted cash, the outbox chain and the reconciliation passes).
#include "server/tests/money/money_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace kelmor::test {
namespace {

// A call that leaves this out sends no X-Device-Id, which opening and /last-closed answer with
// 400.
Headers device(const std::string& id) {
    return {{"X-Device-Id", id}};
}

// The smallest body the route accepts. Tests add "id" or "openedAt" to the returned object when
// the terminal chooses them. The default of 100 in the drawer is what a later close counting 100
// is measured against.
Json opening(const std::string& employee, double cash = 100.0) {
    return Json{{"employeeId", employee}, {"openingCash", cash}};
}

// Opens through the route; returns the session's JSON.
Json openOn(MoneyServer& s, const std::string& deviceId, Json body) {
    // Throws instead of asserting, because the ASSERT macros work only in functions returning
    // void; GoogleTest reports the exception as a failure of the running test. Only 201 passes, so
    // a 200 for a session that was already open counts as a failure here too.
    const Answer a = s.post(MoneyServer::sessions("/open"), body, device(deviceId));
    if (a.status != 201) throw std::runtime_error("open failed: " + a.raw.body);
    return a.json;
}

// Hands back refusals as well as successes, so each test checks the status itself. Closing is
// driven by the session id in the path, and the tests send no device header with it.
Answer closeWith(MoneyServer& s, const std::string& id, const Json& body,
                 const Headers& headers = {}) {
    return s.post(MoneyServer::sessions("/" + id + "/close"), body, headers);
}

// For id lists whose order is not part of what a test checks. Takes its argument by value, so the
// caller's list stays as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Sessions are opened only for employees the branch knows: the cashiers the tests open with.
void seedCashiers(MoneyServer& s) {
    // Seeds u-1 to u-12. Table tests open one session per row with u-1, u-2 and so on, so a table
    // with more than 12 rows needs a higher limit here, or its opening is refused for an unknown
    // employee.
    for (int i = 1; i <= 12; ++i)
        s.seedUser("u-" + std::to_string(i), {});
}

TEST(SessionsRoutes, OpenStoresTheSessionQueuesItAndAdoptsOrdersWithoutOne) {
    MoneyServer s;
    seedCashiers(s);
    s.seedUser("u-1", {});
    // Four orders stored before any session exists: two open ones without a session, from
    // different devices, one already in session s-x, and one completed. Only the first two may be
    // adopted.
    s.seedOrderWith("a", 10.0);
    s.seedOrderWith("b", 10.0, [](Order& o) { o.deviceId = "dev-2"; });
    s.seedOrderWith("in-other", 10.0, [](Order& o) { o.cashierSessionId = "s-x"; });
    s.seedOrderWith("done", 10.0, [](Order& o) { o.status = OrderStatus::completed; });

    // The employee id is sent with spaces around it and must be stored as "u-1". The idempotency
    // key is sent so that it can be found again on the outbox entry.
    const Answer a = s.post(MoneyServer::sessions("/open"), opening(" u-1 "),
                            {{"X-Device-Id", "dev-1"}, {"Idempotency-Key", "k-open"}});
    ASSERT_EQ(a.status, 201) << a.raw.body;
    const Json& session = a.json;
    // The vectors are compared position by position, so this fixes both the names and their order.
    // A field added to the session's JSON has to be added here at the same place.
    EXPECT_EQ(keysOf(session), (std::vector<std::string>{"id",
                                                         "shiftNumber",
                                                         "userId",
                                                         "userName",
                                                         "startTime",
                                                         "endTime",
                                                         "beginningCash",
                                                         "endingCash",
                                                         "status",
                                                         "totalSales",
                                                         "totalOrders",
                                                         "cashSales",
                                                         "cardSales",
                                                         "transferSales",
                                                         "cashOrderCount",
                                                         "cardOrderCount",
                                                         "transferOrderCount",
                                                         "debtSales",
                                                         "debtOrderCount",
                                                         "aggregatorSales",
                                                         "aggregatorOrderCount",
                                                         "debtRepaymentsCash",
                                                         "debtRepaymentsCard",
                                                         "totalDiscount",
                                                         "expectedCash",
                                                         "actualCash",
                                                         "variance",
                                                         "leftInDrawer",
                                                         "closeNote",
                                                         "deviceId",
                                                         "accountingDate",
                                                         "createdAt",
                                                         "updatedAt",
                                                         "syncedAt"}));
    // "S-", eight digits for the date and eight upper-case hex digits, as in S-20240501-0A1B2C3D.
    EXPECT_TRUE(std::regex_match(session["shiftNumber"].get<std::string>(),
                                 std::regex("^S-[0-9]{8}-[0-9A-F]{8}$")))
        << session["shiftNumber"];
    EXPECT_EQ(session["userId"], "u-1");
    EXPECT_EQ(session["userName"], "Name of u-1");
    EXPECT_EQ(session["status"], "open");
    EXPECT_EQ(session["beginningCash"], 100.0);
    EXPECT_EQ(session["deviceId"], "dev-1");
    // The answer to a fresh opening carries no expected cash yet, while an opening that finds the
    // session already open answers with live totals.
    EXPECT_EQ(session["expectedCash"], nullptr);
    EXPECT_EQ(session["createdAt"], session["startTime"]);
    const std::string id = session["id"];

    // The first session of the branch takes every open order without one, whatever its device.
    EXPECT_EQ(s.stored("a").cashierSessionId, id);
    EXPECT_EQ(s.stored("b").cashierSessionId, id);
    // Adoption must not take an order away from another session, nor pull in one that is already
    // completed.
    EXPECT_EQ(s.stored("in-other").cashierSessionId, "s-x");
    EXPECT_EQ(s.stored("done").cashierSessionId, std::nullopt);

    const std::vector<db::OutboxEntryRow> entries = s.outboxOf("session_open");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entityId, id);
    EXPECT_EQ(entries[0].operation, "create");
    EXPECT_EQ(entries[0].idempotencyKey, "k-open");
    // No session was closed on this device before, so the opening has nothing to wait for. After a
    // close, the next opening depends on it.
    EXPECT_EQ(entries[0].dependencyType, std::nullopt);
    // The queued payload, the route's answer and the broadcast below must all be the same JSON.
    EXPECT_EQ(Json::parse(entries[0].payload), session);
    const std::vector<WsMessage> events = s.messagesOf("session.opened");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].payload, (Json{{"session", session}}));

    // While that session is open, another device's session takes only that device's orders.
    s.seedOrderWith("c", 10.0, [](Order& o) { o.deviceId = "dev-2"; });
    s.seedOrderWith("d", 10.0, [](Order& o) { o.deviceId = "dev-3"; });
    const Json second = openOn(s, "dev-2", opening("u-2"));
    EXPECT_EQ(s.stored("c").cashierSessionId, second["id"]);
    // Order "d" comes from dev-3, which has no session. It stays without one, unlike "b" earlier,
    // because the branch already had an open session when this one was opened.
    EXPECT_EQ(s.stored("d").cashierSessionId, std::nullopt);
}

// The accounting date is the day whose end comes next after the opening, while the shift number
// carries the calendar date of the opening. The two differ when a session is opened after the day
// end but before midnight.
TEST(SessionsRoutes, AccountingDateFollowsTheBranchsDayEnd) {
    struct Case {
        const char* openedAt;
        // Empty means the setting is left out altogether, which is a different case from a value
        // that is no time.
        std::optional<const char*> dayEnd;
        const char* accountingDate;
        const char* numberDate;
    };
    // With a day end of 03:00, opening at 02:00 on 2 May still falls on 2 May, while 22:00 on 1
    // May is past that day's end and also counts as 2 May. Without the setting, 23:00:59 stays on
    // the same day and 23:30 moves to the next, and a value that cannot be read as a time gives
    // the same result at 23:30.
    const Case cases[] = {
        {"2024-05-01T23:30:00", std::nullopt, "2024-05-02T00:00:00.000", "20240501"},
        {"2024-05-01T23:00:59", std::nullopt, "2024-05-01T00:00:00.000", "20240501"},
        {"2024-05-02T00:30:00", std::nullopt, "2024-05-02T00:00:00.000", "20240502"},
        {"2024-05-01T23:30:00", "not a time", "2024-05-02T00:00:00.000", "20240501"},
        {"2024-05-02T02:00:00", "03:00", "2024-05-02T00:00:00.000", "20240502"},
        {"2024-05-01T22:00:00", "03:00", "2024-05-02T00:00:00.000", "20240501"},
    };
    MoneyServer s;
    seedCashiers(s);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openedAt + std::string(" / ") + c.dayEnd.value_or("default"));
        Json settings{{"serviceMode", "RESTAURANT"}};
        if (c.dayEnd) settings["accountingDayEnd"] = *c.dayEnd;
        // The settings change between rows on one running server, so each opening must use the
        // value in force at that moment.
        s.setSettings(settings);
        // Sessions of earlier rows stay open, so each row needs a cashier and a device of its own;
        // otherwise the one-session rules would answer instead of the day rule.
        const std::string tag = std::to_string(++n);
        Json body = opening("u-" + tag);
        body["openedAt"] = c.openedAt;
        const Json session = openOn(s, "dev-" + tag, body);
        EXPECT_EQ(session["accountingDate"], c.accountingDate);
        // The time sent comes back unchanged apart from the added milliseconds; the day end shifts
        // only the accounting date.
        EXPECT_EQ(session["startTime"], std::string(c.openedAt) + ".000");
        // Ten characters are "S-" and the eight date digits; the hex part after them differs from
        // session to session.
        EXPECT_EQ(session["shiftNumber"].get<std::string>().substr(0, 10),
                  "S-" + std::string(c.numberDate));
    }
}

TEST(SessionsRoutes, OneOpenSessionPerCashierAndPerDevice) {
    MoneyServer s;
    for (const char* cashier : {"u-1", "u-2", "u-3"})
        s.seedUser(cashier, {});
    struct Refusal {
        const char* label;
        Json body;
        Headers headers;
        std::string detail;
    };
    // Both bodies start from a valid opening, so that the cash is the one thing wrong with them.
    Json noCash = opening("u-1");
    noCash.erase("openingCash");
    Json textCash = opening("u-1");
    textCash["openingCash"] = "100";
    // Each row breaks one requirement. An id of blanks counts as missing, and "100" as text is not
    // converted to a number. The unknown employee is sent from dev-3, a device without a session,
    // so no other rule can refuse it first.
    const Refusal refusals[] = {
        {"no device", opening("u-1"), {}, "X-Device-Id header required"},
        {"no employee", Json{{"openingCash", 1}}, device("dev-1"), "employeeId majburiy"},
        {"blank employee", opening("  "), device("dev-1"), "employeeId majburiy"},
        {"no opening cash", noCash, device("dev-1"), "openingCash majburiy"},
        {"opening cash as text", textCash, device("dev-1"), "openingCash majburiy"},
        {"an employee the branch does not know", opening("ghost"), device("dev-3"),
         "Employee ghost not found"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.label);
        const Answer a = s.post(MoneyServer::sessions("/open"), r.body, r.headers);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.detail(), r.detail);
    }
    // A refused opening must leave nothing queued, or the cloud would hear of a session that does
    // not exist here.
    EXPECT_TRUE(s.outboxOf("session_open").empty());

    const Json first = openOn(s, "dev-1", opening("u-1"));
    // The same cashier on another device gets the session already open.
    const Answer again = s.post(MoneyServer::sessions("/open"), opening("u-1", 5), device("dev-2"));
    // 200 and not 201, since nothing was created. This opening offered 5 in the drawer, but the
    // expected cash below is still the 100 of the first one, so the stored session was not
    // overwritten.
    ASSERT_EQ(again.status, 200) << again.raw.body;
    EXPECT_EQ(keysOf(again.json), (std::vector<std::string>{"session", "alreadyOpen"}));
    EXPECT_EQ(again.json["alreadyOpen"], true);
    EXPECT_EQ(again.json["session"]["id"], first["id"]);
    EXPECT_EQ(again.json["session"]["expectedCash"], 100.0);  // live totals

    // Another cashier on a device whose drawer is in use.
    const Answer busy = s.post(MoneyServer::sessions("/open"), opening("u-2"), device("dev-1"));
    // u-2 has no session of its own, so only the drawer's being in use can refuse this. The
    // message names the cashier who has to close first.
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.detail(), "Bu qurilmada Name of u-1 smenasi ochiq — avval uni yoping");
    // A session whose cashier the branch no longer knows, so no name is stored with it.
    s.run([&](db::Db& c) {
        db::ShiftsDao{}.upsert(c, Shift{.id = "s-ghost",
                                        .shiftNumber = "S-ghost",
                                        .userId = "ghost",
                                        .startTime = s.now(),
                                        .status = ShiftStatus::open,
                                        .deviceId = "dev-3",
                                        .createdAt = s.now(),
                                        .updatedAt = s.now()});
    });
    const Answer nameless = s.post(MoneyServer::sessions("/open"), opening("u-3"), device("dev-3"));
    // The session on dev-3 was stored directly, because the route would refuse its unknown
    // cashier. With no name to show, the message speaks of another cashier in general.
    EXPECT_EQ(nameless.status, 409);
    EXPECT_EQ(nameless.detail(), "Bu qurilmada boshqa kassir smenasi ochiq — avval uni yoping");

    // Of all the openings above, only the first queued an entry and sent an event. The session
    // stored directly adds neither.
    EXPECT_EQ(s.outboxOf("session_open").size(), 1u);
    EXPECT_EQ(s.messagesOf("session.opened").size(), 1u);
}

// Two cashiers open on one terminal at the same moment: the check that the drawer is free runs
// with the opening, so exactly one of them gets it.
TEST(SessionsRoutes, TwoOpensRacingForOneDeviceOpenOneSession) {
    MoneyServer s;
    seedCashiers(s);
    // Two connections, with both requests sent before either answer is read, so the server can
    // have both in hand at once. Over one client waiting for each answer, the openings would
    // simply follow one another.
    HttpTestClient first(s.port);
    HttpTestClient second(s.port);
    first.send(HttpTestClient::format("POST", MoneyServer::sessions("/open"), device("dev-1"),
                                      opening("u-1").dump()));
    second.send(HttpTestClient::format("POST", MoneyServer::sessions("/open"), device("dev-1"),
                                       opening("u-2").dump()));
    const std::optional<RawResponse> a = first.read();
    const std::optional<RawResponse> b = second.read();
    ASSERT_TRUE(a && b);
    // Either cashier may win, so the statuses are compared without regard to which request got
    // which.
    EXPECT_EQ(std::multiset<int>({a->status, b->status}), (std::multiset<int>{201, 409}));
    // Looks at the stored sessions as well as the answers: the loser must not leave an open
    // session or an outbox entry behind.
    const std::vector<Shift> open = s.run([](db::Db& c) { return db::ShiftsDao{}.listOpen(c); });
    EXPECT_EQ(open.size(), 1u);
    EXPECT_EQ(s.outboxOf("session_open").size(), 1u);
}

// A session id the terminal chose names one session: the same opening again is answered with the
// stored session, another opening under it is refused.
TEST(SessionsRoutes, SessionIdChosenByTheTerminal) {
    MoneyServer s;
    seedCashiers(s);
    Json body = opening("u-1", 50);
    body["id"] = "s-own";
    body["openedAt"] = "2024-05-01T09:00:00";
    const Json first = openOn(s, "dev-1", body);
    EXPECT_EQ(first["id"], "s-own");

    struct Case {
        const char* label;
        // Applied to a copy of the first body, so each row differs from the original opening only
        // in what it names.
        std::function<void(Json&)> change;
        std::string deviceId;
        int status;
    };
    // Cashier, device, opening cash and time must all match the stored session for a repeat to be
    // accepted. A time that is left out counts as a match, while one a minute later does not.
    const Case cases[] = {
        {"identical", [](Json&) {}, "dev-1", 200},
        {"no time given", [](Json& b) { b.erase("openedAt"); }, "dev-1", 200},
        {"another cashier", [](Json& b) { b["employeeId"] = "u-2"; }, "dev-1", 409},
        {"another drawer", [](Json&) {}, "dev-2", 409},
        {"other opening cash", [](Json& b) { b["openingCash"] = 51; }, "dev-1", 409},
        {"another time", [](Json& b) { b["openedAt"] = "2024-05-01T09:01:00"; }, "dev-1", 409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Json again = body;
        c.change(again);
        const Answer a = s.post(MoneyServer::sessions("/open"), again, device(c.deviceId));
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        if (c.status == 200) {
            // A repeat under the same id gets the session itself, not the wrapper with
            // "alreadyOpen" that a cashier's second opening without an id gets.
            EXPECT_EQ(a.json, first);
        }
        if (c.status == 409) {
            EXPECT_EQ(a.detail(), "Session s-own already exists");
        }
    }
    EXPECT_EQ(s.outboxOf("session_open").size(), 1u);
    EXPECT_EQ(s.messagesOf("session.opened").size(), 1u);
    // The row that sent 51 was refused, and the stored amount is still the original 50.
    EXPECT_EQ(s.session("s-own")->beginningCash, 50.0);
}

TEST(SessionsRoutes, CloseRefusesOpenOrdersUnlessCarriedAndChainsTheOutbox) {
    MoneyServer s;
    seedCashiers(s);
    Json body = opening("u-1");
    body["id"] = "s-1";
    openOn(s, "dev-1", body);
    // Three orders in the session: one open, one draft and one completed. The first two stand in
    // the way of the close, which is why the refusal speaks of 2.
    s.seedOrderWith("open", 50.0, [](Order& o) { o.cashierSessionId = "s-1"; });
    s.seedOrderWith("draft", 0.0, [](Order& o) {
        o.cashierSessionId = "s-1";
        o.status = OrderStatus::draft;
    });
    s.seedOrderWith("done", 20.0, [](Order& o) {
        o.cashierSessionId = "s-1";
        o.status = OrderStatus::completed;
    });

    const Answer refused = closeWith(s, "s-1", Json{{"actualCash", 100}});
    ASSERT_EQ(refused.status, 409) << refused.raw.body;
    EXPECT_EQ(refused.detail(), "Smenada 2 ta ochiq buyurtma bor — to'lang, bekor qiling yoki "
                                "keyingi smenaga o'tkazing");
    EXPECT_EQ(refused.json["code"], "open_orders");
    EXPECT_EQ(refused.json["openOrderCount"], 2);
    // Sorted first, because the order in which the ids are listed is not what matters here.
    EXPECT_EQ(sorted(refused.json["openOrderIds"]), (std::vector<std::string>{"draft", "open"}));
    const Answer notTrue =
        closeWith(s, "s-1", Json{{"actualCash", 100}, {"carryUnclosedOrders", "yes"}});
    // Only the boolean true carries orders over. The text "yes" is treated as if the flag had not
    // been sent.
    EXPECT_EQ(notTrue.status, 409);
    // Both refusals must leave the session open and the outbox without a close, so that the
    // cashier can try again.
    EXPECT_EQ(s.session("s-1")->status, ShiftStatus::open);
    EXPECT_TRUE(s.outboxOf("session_close").empty());

    const Answer closed = closeWith(s, "s-1",
                                    Json{{"actualCash", 100},
                                         {"leftInDrawer", 100},
                                         {"carryUnclosedOrders", true},
                                         {"notes", "smooth"},
                                         {"closedAt", "2024-05-01T22:00:00"}},
                                    {{"Idempotency-Key", "k-close"}});
    ASSERT_EQ(closed.status, 200) << closed.raw.body;
    EXPECT_EQ(closed.json["status"], "closed");
    EXPECT_EQ(closed.json["endTime"], "2024-05-01T22:00:00.000");
    EXPECT_EQ(closed.json["updatedAt"], "2024-05-01T22:00:00.000");
    EXPECT_EQ(closed.json["actualCash"], 100.0);
    // Expected cash is the opening 100 alone: the completed order of 20 has no payment stored, so
    // it brought no cash into the drawer. The variance is therefore 100 - 100 = 0.
    EXPECT_EQ(closed.json["expectedCash"], 100.0);
    EXPECT_EQ(closed.json["variance"], 0.0);
    EXPECT_EQ(closed.json["leftInDrawer"], 100.0);
    EXPECT_EQ(closed.json["closeNote"], "smooth");
    // The counted amount goes into actualCash; endingCash stays null even after the close.
    EXPECT_EQ(closed.json["endingCash"], nullptr);
    EXPECT_EQ(closed.json["totalOrders"], 1);  // the completed one
    // Carried orders lose their session, which is what lets the next opening adopt them. The
    // completed order stays with the session it was counted in.
    EXPECT_EQ(s.stored("open").cashierSessionId, std::nullopt);
    EXPECT_EQ(s.stored("draft").cashierSessionId, std::nullopt);
    EXPECT_EQ(s.stored("done").cashierSessionId, "s-1");

    const std::vector<db::OutboxEntryRow> closes = s.outboxOf("session_close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].entityId, "s-1");
    EXPECT_EQ(closes[0].operation, "patch");
    EXPECT_EQ(closes[0].idempotencyKey, "k-close");
    // The close depends on the opening of the same session, so the cloud does not get a change to
    // a session it has not yet heard of.
    EXPECT_EQ(closes[0].dependencyType, "session_open");
    EXPECT_EQ(closes[0].dependencyId, "s-1");
    EXPECT_EQ(Json::parse(closes[0].payload), closed.json);
    const std::vector<WsMessage> events = s.messagesOf("session.closed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].payload, (Json{{"session", closed.json}}));
    // Both passes run, the incremental one before the deep one.
    EXPECT_EQ(s.sweeper->passes, (std::vector<std::string>{"incremental", "deep"}));

    // Closing it again answers it as stored, whatever the body says.
    const Answer twice = closeWith(s, "s-1", Json{{"actualCash", 5}, {"notes", "other"}});
    ASSERT_EQ(twice.status, 200);
    // The second body counts 5 with another note, yet the answer equals the first close. Neither a
    // second outbox entry nor further passes may follow from it.
    EXPECT_EQ(twice.json, closed.json);
    EXPECT_EQ(s.outboxOf("session_close").size(), 1u);
    EXPECT_EQ(s.sweeper->passes.size(), 2u);

    const Answer last = s.call("GET", MoneyServer::sessions("/last-closed"), device("dev-1"));
    ASSERT_EQ(last.status, 200);
    EXPECT_EQ(last.json, closed.json);
    // A device that has closed nothing gets null, which is an ordinary answer, while a request
    // that names no device is refused.
    EXPECT_EQ(s.call("GET", MoneyServer::sessions("/last-closed"), device("dev-9")).json, nullptr);
    EXPECT_EQ(s.call("GET", MoneyServer::sessions("/last-closed")).status, 400);

    // The next session of the device waits for the close to reach the cloud, and adopts the
    // orders carried over.
    const Json next = openOn(s, "dev-1", opening("u-1"));
    const std::vector<db::OutboxEntryRow> opens = s.outboxOf("session_open");
    ASSERT_EQ(opens.size(), 2u);
    // Picks the entry by its session id, so the test does not depend on the order in which the
    // outbox rows are returned.
    const db::OutboxEntryRow& nextOpen = opens[0].entityId == next["id"] ? opens[0] : opens[1];
    EXPECT_EQ(nextOpen.dependencyType, "session_close");
    EXPECT_EQ(nextOpen.dependencyId, "s-1");
    EXPECT_EQ(s.stored("open").cashierSessionId, next["id"]);
}

TEST(SessionsRoutes, CloseCompletesPaidOrdersThePolicyKeptOpen) {
    MoneyServer s;
    seedCashiers(s);
    Json body = opening("u-1");
    body["id"] = "s-1";
    openOn(s, "dev-1", body);
    // An order paid in full that the payments route still leaves open, because a takeaway is
    // finished only when it is handed over.
    s.seedOrderWith("takeaway", 30.0, [](Order& o) {
        o.orderType = OrderType::takeaway;
        o.cashierSessionId = "s-1";
    });
    const Answer paid =
        s.post(MoneyServer::payments(),
               Json{{"orderId", "takeaway"}, {"amount", 30}, {"method", "cash"}}, device("dev-1"));
    ASSERT_EQ(paid.status, 201);
    EXPECT_EQ(paid.json["orderClosed"], false);  // handed over at the counter first

    // No carry flag is sent. The close must complete the paid order itself; if it counted as an
    // open order, this would be a 409. Expected cash is 100 + 30 = 130, so the count agrees.
    const Answer closed = closeWith(s, "s-1", Json{{"actualCash", 130}});
    ASSERT_EQ(closed.status, 200) << closed.raw.body;
    EXPECT_EQ(s.stored("takeaway").status, OrderStatus::completed);
    EXPECT_EQ(closed.json["cashSales"], 30.0);
    EXPECT_EQ(closed.json["expectedCash"], 130.0);
    EXPECT_EQ(closed.json["totalOrders"], 1);
}

// Counted cash must be a number, and what is left in the drawer must lie between 0 and that count,
// both ends allowed.
TEST(SessionsRoutes, CloseChecksTheCountedCash) {
    struct Case {
        const char* label;
        Json body;
        int status;
        std::string detail;
    };
    const std::string range = "leftInDrawer 0 va sanalgan naqd oralig'ida bo'lishi shart";
    // The last row needs a tolerant comparison: 0.1 + 0.2 as reals is 0.30000000000000004,
    // slightly more than 0.3, and must still pass as the same amount. A difference of 0.01 must
    // not, as 100.01 against 100 shows.
    const Case cases[] = {
        {"no counted cash", Json{{"leftInDrawer", 0}}, 400, "actualCash majburiy"},
        {"counted cash as text", Json{{"actualCash", "100"}}, 400, "actualCash majburiy"},
        {"a tiyin above the count", Json{{"actualCash", 100}, {"leftInDrawer", 100.01}}, 400,
         range},
        {"below 0", Json{{"actualCash", 100}, {"leftInDrawer", -0.01}}, 400, range},
        {"not a number", Json{{"actualCash", 100}, {"leftInDrawer", "all"}}, 400, range},
        {"all of it", Json{{"actualCash", 100}, {"leftInDrawer", 100}}, 200, ""},
        {"none of it", Json{{"actualCash", 100}, {"leftInDrawer", 0}}, 200, ""},
        {"the same count written otherwise", Json{{"actualCash", 0.3}, {"leftInDrawer", 0.1 + 0.2}},
         200, ""},
    };
    MoneyServer s;
    seedCashiers(s);
    EXPECT_EQ(closeWith(s, "nope", Json{{"actualCash", 1}}).detail(), "Session nope topilmadi");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A refused close leaves its session open, so reusing a cashier or device would make the
        // next row's opening fail.
        const std::string tag = std::to_string(++n);
        Json body = opening("u-" + tag);
        body["id"] = "s-" + tag;
        openOn(s, "dev-" + tag, body);
        const Answer a = closeWith(s, "s-" + tag, c.body);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
        // Checked in the database too: a bad count must not close the session halfway.
        EXPECT_EQ(s.session("s-" + tag)->status,
                  c.status == 200 ? ShiftStatus::closed : ShiftStatus::open);
    }
}

TEST(SessionsRoutes, AFailedReconciliationDoesNotFailTheClose) {
    MoneyServer s;
    seedCashiers(s);
    LogCapture logs("sessions_routes");
    // Both passes are made to fail, so the test also shows that the deep one still runs after the
    // incremental one has failed.
    s.sweeper->failIncremental = true;
    s.sweeper->failDeep = true;
    Json body = opening("u-1");
    body["id"] = "s-1";
    openOn(s, "dev-1", body);
    const Answer closed = closeWith(s, "s-1", Json{{"actualCash", 100}});
    ASSERT_EQ(closed.status, 200) << closed.raw.body;
    EXPECT_EQ(s.sweeper->passes, (std::vector<std::string>{"incremental", "deep"}));
    EXPECT_EQ(logs.messages(LogLevel::Warning),
              (std::vector<std::string>{
                  "reconciliation incremental sweep at session close failed: cloud unreachable",
                  "reconciliation deep sweep at session close failed: manifest timed out"}));
    // The close is stored and queued regardless, so a cloud that cannot be reached does not keep a
    // cashier from ending the shift.
    EXPECT_EQ(s.outboxOf("session_close").size(), 1u);

    // Without a sweeper (no branch selected) a close reconciles nothing.
    MoneyServer bare("RESTAURANT", loopbackConfig(), /*withSweeper=*/false);
    seedCashiers(bare);
    Json other = opening("u-1");
    other["id"] = "s-2";
    openOn(bare, "dev-1", other);
    EXPECT_EQ(closeWith(bare, "s-2", Json{{"actualCash", 100}}).status, 200);
    // The fixture still has its sweeper object, but this server was not given it, so no pass may
    // be recorded.
    EXPECT_TRUE(bare.sweeper->passes.empty());
}

// The live totals of an open session, from everything booked under it.
TEST(SessionsRoutes, LiveTotalsAndExpectedCash) {
    MoneyServer s;
    seedCashiers(s);
    LogCapture logs("sessions_routes");
    Json body = opening("u-1", 100);
    body["id"] = "s-1";
    openOn(s, "dev-1", body);
    openOn(s, "dev-2", opening("u-2", 7));  // another session: none of the below is its

    const std::optional<std::string> s1 = "s-1";
    // Cash adds up to 50 + 0.1 + 0.2 and is compared exactly with 50.3 below, so a tail left by
    // adding reals would show.
    s.seedPaymentOf("cash-a", "o-paid", 50.0, PaymentType::cash, s1);
    s.seedPaymentOf("cash-b", "o-paid", 0.1, PaymentType::cash, s1);
    s.seedPaymentOf("cash-c", "o-paid", 0.2, PaymentType::cash, s1);
    s.seedPaymentOf("card", "o-paid", 30.0, PaymentType::card, s1);
    s.seedPaymentOf("transfer", "o-paid", 10.0, PaymentType::transfer, s1);
    // Payme and click are counted with transfers: 10 + 5 + 2 = 17, in three payments.
    s.seedPaymentOf("payme", "o-paid", 5.0, PaymentType::payme, s1);
    s.seedPaymentOf("click", "o-paid", 2.0, PaymentType::click, s1);
    s.seedPaymentOf("debt", "o-paid", 20.0, PaymentType::debt, s1);
    s.seedPaymentOf("aggregator", "o-paid", 7.0, PaymentType::aggregator, s1);
    s.seedPaymentOf("odd", "o-paid", 3.0, PaymentType::cash, s1);
    s.seedPaymentOf("elsewhere", "o-paid", 1000.0, PaymentType::cash, std::nullopt);
    // The seeding takes a PaymentType, so a method the server does not know has to be written into
    // the stored row afterwards.
    s.run([](db::Db& c) {
        c.executeScript("UPDATE payments SET method = 'crypto' WHERE id = 'odd';");
    });
    // A completed order without any payment. Its 12 still enters total sales, and its discount and
    // the order itself are counted.
    s.seedOrderWith("o-unpaid", 12.0, [](Order& o) {
        o.status = OrderStatus::completed;
        o.cashierSessionId = "s-1";
        o.discount = 1.5;
    });

    s.run([](db::Db& c) {
        const db::DebtTransactionsDao ledger;
        // Every ledger entry belongs to session s-1 and to the same debtor, so only direction,
        // amount and method decide where it is counted.
        auto entry = [&](const char* id, const char* direction, double amount,
                         std::optional<std::string> method) {
            ledger.insertIfAbsent(c, db::DebtTransactionsCompanion::insert({
                                         .id = id,
                                         .deviceId = "dev-1",
                                         .direction = direction,
                                         .debtorId = std::optional<std::string>("c-1"),
                                         .amount = amount,
                                         .method = std::move(method),
                                         .cashierSessionId = std::optional<std::string>("s-1"),
                                         .occurredAt = DateTime::now(),
                                         .createdAt = DateTime::now(),
                                     }));
        };
        // Cash repayments come to 15 + 4 = 19: a repayment without a method counts as cash, and
        // the direction is read in either case. The transfer of 6 goes into neither repayment
        // figure, and the charge is no repayment at all.
        entry("r-cash", "REPAYMENT", 15.0, "cash");
        entry("r-card", "REPAYMENT", 12.0, "card");
        entry("r-none", "repayment", 4.0, std::nullopt);
        entry("r-transfer", "REPAYMENT", 6.0, "transfer");
        entry("charge", "CHARGE", 20.0, std::nullopt);

        const db::CashMovementsDao movements;
        auto movement = [&](const char* id, const char* operation, double amount) {
            movements.insertIfAbsent(c, db::CashMovementsCompanion::insert({
                                            .id = id,
                                            .deviceId = "dev-1",
                                            .cashierSessionId = "s-1",
                                            .movementTypeId = "t",
                                            .operation = operation,
                                            .amount = amount,
                                            .idempotencyKey = std::string("k-") + id,
                                            .occurredAt = DateTime::now(),
                                            .createdAt = DateTime::now(),
                                            .rawJson = "{}",
                                        }));
        };
        // Only the deposit adds to the drawer; both kinds of withdrawal take from it.
        movement("in", "DEPOSIT", 40.0);
        movement("out", "WITHDRAWAL", 10.0);
        movement("takings", "REVENUE_WITHDRAWAL", 5.0);

        db::OrderReturnsDao{}.insertIfAbsent(c, db::OrderReturnsCompanion::insert({
                                                    .id = "ret",
                                                    .orderId = "o-paid",
                                                    .linesJson = "[]",
                                                    .cashRefund = 3.0,
                                                    .cashierSessionId = "s-1",
                                                    .idempotencyKey = "k-ret",
                                                    .createdAt = DateTime::now(),
                                                }));
    });

    const Answer active = s.call("GET", MoneyServer::sessions("/active"));
    ASSERT_EQ(active.status, 200) << active.raw.body;
    ASSERT_EQ(active.json.size(), 2u);
    // Two sessions are open, and the list is not assumed to come in any particular order.
    const Json live = active.json[0]["id"] == "s-1" ? active.json[0] : active.json[1];
    struct Figure {
        const char* key;
        Json value;
    };
    // Total sales are 50.3 + 30 + 17 + 20 + 7 in the known methods, 3 in the unknown one and 12
    // for the completed order without payments, 139.3 in all. The two orders are o-paid, known
    // only through its payments, and o-unpaid.
    const Figure figures[] = {
        {"cashSales", 50.3},
        {"cashOrderCount", 3},
        {"cardSales", 30.0},
        {"cardOrderCount", 1},
        {"transferSales", 17.0},
        {"transferOrderCount", 3},
        {"debtSales", 20.0},
        {"debtOrderCount", 1},
        {"aggregatorSales", 7.0},
        {"aggregatorOrderCount", 1},
        {"totalSales", 139.3},
        {"totalOrders", 2},
        {"totalDiscount", 1.5},
        {"debtRepaymentsCash", 19.0},
        {"debtRepaymentsCard", 12.0},
        // 100 + 50.3 cash + 19 repaid in cash + 40 in − 10 − 5 out − 3 refunded
        {"expectedCash", 191.3},
    };
    for (const Figure& f : figures) {
        SCOPED_TRACE(f.key);
        EXPECT_EQ(live[f.key], f.value);
    }
    // The payment with the unknown method is kept in the total but belongs to no method's figure,
    // so the figures alone add up to less than the total. The warning gives the number of such
    // payments and their sum.
    EXPECT_EQ(logs.messages(LogLevel::Warning),
              (std::vector<std::string>{"smena s-1: noma'lum to'lov usuli 'crypto' (1 ta, 3.0) — "
                                        "jamga qo'shildi, bucket'siz qoldi"}));
    // What is stored stays as opened: the totals are worked out, never kept, until the close.
    EXPECT_EQ(s.session("s-1")->cashSales, 0.0);

    const Answer closed = closeWith(s, "s-1", Json{{"actualCash", 190}});
    ASSERT_EQ(closed.status, 200) << closed.raw.body;
    EXPECT_EQ(closed.json["expectedCash"], 191.3);
    // Counted minus expected: 190 - 191.3 = -1.3, so a negative variance means cash is missing.
    EXPECT_EQ(closed.json["variance"], -1.3);
    EXPECT_EQ(s.session("s-1")->expectedCash, 191.3);
    // A closed session keeps the expected cash of its close.
    s.seedPaymentOf("late", "o-paid", 9.0, PaymentType::cash, s1);
    EXPECT_EQ(
        s.call("GET", MoneyServer::sessions("/last-closed"), device("dev-1")).json["expectedCash"],
        191.3);
}

// The server remembers each device's open session between order creations: opening and
// closing through the routes must reach the next creation at once.
TEST(SessionsRoutes, OrdersCreatedAfterAnOpenOrACloseFollowTheDrawer) {
    MoneyServer s;
    s.seedUser("u-1", {});
    s.seedUser("u-2", {});
    // Creates an order and returns the session it was put in, null when there is none. It throws
    // on failure because a lambda that returns a value cannot use ASSERT.
    const auto createdIn = [&](const std::string& deviceId, const Json& body) {
        const Answer a = s.call("POST", OrdersServer::orders(), device(deviceId), body.dump());
        if (a.status != 201) throw std::runtime_error("create failed: " + a.raw.body);
        return a.json["order"]["cashierSessionId"];
    };
    const Json plain{{"status", "confirmed"}};
    // A terminal may name a session of its own in the order; s-terminal does not exist on this
    // server.
    const Json claimsOld{{"status", "confirmed"}, {"cashierSessionId", "s-terminal"}};

    // Creating an order before the opening gives the server a chance to remember that dev-1 has no
    // session. The next creation fails if the opening does not replace that.
    EXPECT_EQ(createdIn("dev-1", plain), nullptr);
    const std::string first = openOn(s, "dev-1", opening("u-1"))["id"];
    EXPECT_EQ(createdIn("dev-1", plain), first);
    EXPECT_EQ(createdIn("dev-1", claimsOld), first);  // the open drawer wins
    // Another device has none: its order belongs to the drawer open when it was taken.
    EXPECT_EQ(createdIn("dev-2", plain), first);

    const Answer closed =
        closeWith(s, first, Json{{"actualCash", 100}, {"carryUnclosedOrders", true}});
    ASSERT_EQ(closed.status, 200) << closed.raw.body;
    EXPECT_EQ(createdIn("dev-1", plain), nullptr);
    // With no drawer open, the session the terminal named is kept, although the same claim was
    // overruled while one was open.
    EXPECT_EQ(createdIn("dev-1", claimsOld), "s-terminal");

    const std::string second = openOn(s, "dev-1", opening("u-2"))["id"];
    // If both sessions had the same id, the check below would pass even with a remembered session
    // that is out of date.
    ASSERT_NE(second, first);
    EXPECT_EQ(createdIn("dev-1", plain), second);
}

}  // namespace
}  // namespace kelmor::test
