// The cash movement routes on the real server: a movement recorded once per idempotency key
// and once per id, with its outbox entry under the session's opening; the refusals in the order
// a terminal meets them; the session's movements and the active kinds.
#include "server/tests/money/money_server_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Posts cash movements to a running server and checks each one from four sides: the answer, the
// outbox entry, the broadcast message and the session's list. `MovementsServer` adds the sessions,
// employees and movement types that both good and refused requests need. Repeats are caught at
// three points: the idempotency stage for the same terminal, the route's own knowledge of the key,
// and the movement id. Each test sends its requests to one server, so the counts at its end cover
// everything sent before them.
struct MovementsServer : MoneyServer {
    MovementsServer() {
        seedOpenSession("s-1", "dev-1");
        // The closed session is written directly as a shift row; `seedOpenSession` covers only the
        // open one.
        run([](db::Db& c) {
            db::ShiftsDao{}.upsert(c, Shift{.id = "s-closed",
                                            .shiftNumber = "S-closed",
                                            .userId = "u",
                                            .status = ShiftStatus::closed,
                                            .deviceId = "dev-1"});
        });
        // Both employees exist, but only `cashier` holds the permission that recording requires,
        // so `waiter` separates a missing permission from an unknown employee.
        seedUser("cashier", {"finance.cash_movement.create"});
        seedUser("waiter", {"orders.orders.edit"});
        seedMovementType("t-in", "Razmen", CashMovementOperation::deposit);
        seedMovementType("t-out", "Xarajat", CashMovementOperation::withdrawal);
        seedMovementType("t-old", "Eski tur", CashMovementOperation::deposit, /*active=*/false);
    }
    // An empty key or device leaves the header out altogether, while a blank one such as two
    // spaces is still sent. That lets the refusals test a missing and a blank key apart.
    Answer record(const Json& body, const std::string& key, const std::string& deviceId = "dev-1") {
        Headers headers;
        if (!deviceId.empty()) headers.emplace_back("X-Device-Id", deviceId);
        if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
        return post(movements(), body, headers);
    }
};

// A complete, valid body. The spaces around `s-1` are deliberate: each request built from it also
// checks that the session id is trimmed.
Json movement(double amount = 25.0, const std::string& type = "t-out") {
    return Json{{"cashierSessionId", " s-1 "},
                {"movementTypeId", type},
                {"amount", amount},
                {"performedBy", "cashier"}};
}

TEST(CashMovementsRoutes, RecordedOnceWithItsOutboxEntryUnderTheSessionsOpening) {
    MovementsServer s;
    Json body = movement(25.0);
    body["note"] = " for bread ";
    body["occurredAt"] = "2024-05-01T10:00:00Z";
    // The key goes out with spaces and must be stored as `k-1`; the replay further down relies on
    // that by sending it without them.
    const Answer a = s.record(body, " k-1 ");
    ASSERT_EQ(a.status, 201) << a.raw.body;
    EXPECT_EQ(keysOf(a.json), (std::vector<std::string>{"id", "cashierSessionId", "movementTypeId",
                                                        "operation", "amount", "note",
                                                        "performedBy", "occurredAt", "createdAt"}));
    EXPECT_EQ(a.json["cashierSessionId"], "s-1");
    EXPECT_EQ(a.json["operation"], "WITHDRAWAL");
    EXPECT_EQ(a.json["amount"], 25.0);
    // The note keeps its outer spaces, unlike the session id.
    EXPECT_EQ(a.json["note"], " for bread ");
    EXPECT_EQ(a.json["performedBy"], "cashier");
    EXPECT_EQ(a.json["occurredAt"], "2024-05-01T10:00:00.000Z");

    const std::vector<db::OutboxEntryRow> entries = s.outboxOf("cash_movement");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entityId, a.json["id"]);
    EXPECT_EQ(entries[0].operation, "create");
    EXPECT_EQ(entries[0].idempotencyKey, "k-1");
    // Names the session's opening as what this entry depends on, so that the movement can be held
    // back until the cloud knows the session.
    EXPECT_EQ(entries[0].dependencyType, "session_open");
    EXPECT_EQ(entries[0].dependencyId, "s-1");
    // The payload queued for the cloud is the same JSON the terminal got, so a change to the
    // answer's fields also changes what is synchronised.
    EXPECT_EQ(Json::parse(entries[0].payload), a.json);
    const std::vector<WsMessage> events = s.messagesOf("cash_movement.recorded");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].payload, (Json{{"movement", a.json}}));

    // The idempotency stage replays the first answer to the same terminal; another terminal
    // with the same key reaches the route, which knows the key too: the same movement, whatever
    // the body says now (or without one), and nothing written.
    const Answer replayed = s.record(body, "k-1");
    EXPECT_EQ(replayed.status, 201);
    EXPECT_EQ(replayed.raw.header("X-Idempotent-Replay"), "true");
    // 200 instead of 201 tells the second terminal that nothing new was made. The amount 999 is
    // ignored, as the key alone decides.
    const Answer again = s.record(Json{{"amount", 999}}, "k-1", "dev-2");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json, a.json);
    // Succeeds with no body and only the key passed as a header, so the lookup by key has to come
    // before the body is checked.
    const Answer bodiless = s.call("POST", MoneyServer::movements(), {{"Idempotency-Key", "k-1"}});
    EXPECT_EQ(bodiless.status, 200);
    EXPECT_EQ(bodiless.json, a.json);
    // Four requests so far under `k-1`, and still one entry and one message.
    EXPECT_EQ(s.outboxOf("cash_movement").size(), 1u);
    EXPECT_EQ(s.messagesOf("cash_movement.recorded").size(), 1u);

    // A blank note is no note; the movement of a deposit type is a deposit.
    Json blank = movement(10.0, "t-in");
    blank["note"] = "  ";
    const Answer noNote = s.record(blank, "k-2");
    ASSERT_EQ(noNote.status, 201) << noNote.raw.body;
    EXPECT_FALSE(noNote.json.contains("note"));
    EXPECT_EQ(noNote.json["operation"], "DEPOSIT");

    const Answer listed = s.call("GET", MoneyServer::movements("/session/s-1"));
    ASSERT_EQ(listed.status, 200);
    EXPECT_EQ(listed.json, Json::array({a.json, noNote.json}));  // oldest occurred first
    // Listing an unknown session gives an empty list, while recording into one is refused with
    // 404.
    EXPECT_EQ(s.call("GET", MoneyServer::movements("/session/s-9")).json, Json::array());
}

// The first failing check answers and nothing is stored.
TEST(CashMovementsRoutes, Refusals) {
    struct Case {
        const char* label;
        Json body;
        std::string key;
        std::string deviceId;
        int status;
        std::string detail;
    };
    // `without` and `with` start from the valid body and spoil a single field, so the refusal can
    // only come from that field.
    auto without = [](const char* key) {
        Json body = movement();
        body.erase(key);
        return body;
    };
    auto with = [](const char* key, Json value) {
        Json body = movement();
        body[key] = std::move(value);
        return body;
    };
    // An unknown session is 404 but an unknown type is 400. A closed session and an inactive type
    // are 409, since both exist but cannot be used now. Everything about who authorizes is 403,
    // even a missing name. The text "5" is refused like a missing amount and not converted.
    const Case cases[] = {
        {"no key", movement(), "", "dev-1", 400, "Idempotency-Key sarlavhasi majburiy"},
        {"blank key", movement(), "  ", "dev-1", 400, "Idempotency-Key sarlavhasi majburiy"},
        {"no device", movement(), "k", "", 400, "X-Device-Id header required"},
        {"no session", without("cashierSessionId"), "k", "dev-1", 400, "cashierSessionId required"},
        {"unknown session", with("cashierSessionId", "s-9"), "k", "dev-1", 404,
         "Session s-9 topilmadi"},
        {"closed session", with("cashierSessionId", "s-closed"), "k", "dev-1", 409,
         "Yopilgan smenaga kassa harakati yozib bo'lmaydi"},
        {"no type", without("movementTypeId"), "k", "dev-1", 400, "movementTypeId required"},
        {"no amount", without("amount"), "k", "dev-1", 400, "amount must be > 0"},
        {"zero", with("amount", 0), "k", "dev-1", 400, "amount must be > 0"},
        {"amount as text", with("amount", "5"), "k", "dev-1", 400, "amount must be > 0"},
        {"unknown type", with("movementTypeId", "t-9"), "k", "dev-1", 400,
         "Kassa harakati turi topilmadi: t-9"},
        {"inactive type", with("movementTypeId", "t-old"), "k", "dev-1", 409,
         "Bu kassa harakati turi o'chirilgan: Eski tur"},
        {"nobody authorizes", without("performedBy"), "k", "dev-1", 403,
         "Authorizing employee is required"},
        {"unknown employee", with("performedBy", "ghost"), "k", "dev-1", 403,
         "Authorizing employee not found: ghost"},
        {"without the permission", with("performedBy", "waiter"), "k", "dev-1", 403,
         "Missing permission: finance.cash_movement.create"},
    };
    MovementsServer s;
    // Numbers the cases: "k" in the table only means "some valid key" and becomes `k-1`, `k-2` and
    // so on, while the empty and blank keys are sent as they are because they are the point of
    // their cases.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A key of its own each time: the idempotency stage keeps every answer under its key.
        const std::string key = c.key == "k" ? "k-" + std::to_string(++n) : c.key;
        const Answer a = s.record(c.body, key, c.deviceId);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
    }
    // One server took all the cases, so a single look at the end shows that none of them wrote,
    // announced or listed anything.
    EXPECT_TRUE(s.outboxOf("cash_movement").empty());
    EXPECT_TRUE(s.messagesOf("cash_movement.recorded").empty());
    EXPECT_EQ(s.call("GET", MoneyServer::movements("/session/s-1")).json, Json::array());
}

// A movement id the terminal chose names one movement: under a new key, the same movement is
// answered as stored and written once; other content under it is refused.
TEST(CashMovementsRoutes, MovementIdChosenByTheTerminal) {
    MovementsServer s;
    // The body carries no `occurredAt`, so the identical repeat must be recognised even though it
    // arrives later than the first.
    Json body = movement(25.0);
    body["id"] = "m-1";
    const Answer first = s.record(body, "k-1");
    ASSERT_EQ(first.status, 201) << first.raw.body;
    EXPECT_EQ(first.json["id"], "m-1");

    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        int status;
    };
    // Amount, type and note each take part in the comparison; adding a note where there was none
    // is already other content.
    const Case cases[] = {
        {"identical", [](Json&) {}, 200},
        {"another amount", [](Json& b) { b["amount"] = 26; }, 409},
        {"another type", [](Json& b) { b["movementTypeId"] = "t-in"; }, 409},
        {"a note now", [](Json& b) { b["note"] = "x"; }, 409},
    };
    // `k-1` is taken by the first request, so the repeats begin at `k-2`. With a known key the
    // stored answer would come back before the id was ever compared.
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Json again = body;
        c.change(again);
        const Answer a = s.record(again, "k-" + std::to_string(++n));
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        if (c.status == 200) {
            EXPECT_EQ(a.json, first.json);
        }
        if (c.status == 409) {
            EXPECT_EQ(a.detail(), "Cash movement m-1 already exists");
        }
    }
    // Neither the accepted repeat nor the three refusals added an entry or a message.
    EXPECT_EQ(s.outboxOf("cash_movement").size(), 1u);
    EXPECT_EQ(s.messagesOf("cash_movement.recorded").size(), 1u);
}

TEST(CashMovementsRoutes, TheActiveTypesByOrderThenName) {
    // The plain base server is used because the types seeded by `MovementsServer` would appear in
    // the exact list compared below.
    MoneyServer s;
    // Seeded out of order. `t-2` and `t-1` share sort order 1, so the name decides and
    // "Inkassatsiya" precedes "Razmen", the reverse of their ids. `t-0` would come first with sort
    // order 0 but is inactive, so it is left out.
    s.seedMovementType("t-3", "Xarajat", CashMovementOperation::withdrawal, true, 2);
    s.seedMovementType("t-2", "Inkassatsiya", CashMovementOperation::revenueWithdrawal, true, 1);
    s.seedMovementType("t-1", "Razmen", CashMovementOperation::deposit, true, 1);
    s.seedMovementType("t-0", "Eski", CashMovementOperation::deposit, false, 0);
    const Answer a = s.call("GET", "/api/v1/pos/cash-movement-types");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.json, Json::parse(R"([
        {"id":"t-2","name":"Inkassatsiya","operation":"REVENUE_WITHDRAWAL","isActive":true,"sortOrder":1},
        {"id":"t-1","name":"Razmen","operation":"DEPOSIT","isActive":true,"sortOrder":1},
        {"id":"t-3","name":"Xarajat","operation":"WITHDRAWAL","isActive":true,"sortOrder":2}])"));
}

}  // namespace
}  // namespace kelmor::test
