// The cloud outbox pusher against a fake cloud on loopback: the write of every entity type as
// the cloud receives it (method, path, query, body, key and "If-Match"), ids kept to one path
// segment, and every kind of outcome, answers of each status, no answer, a payload that does not
// read, a refusal of the route builder, classified without a raise.
#include "server/sync/outbox_pusher.h"

#include "server/tests/sync/outbox_entry_bodies.h"
#include "server/tests/sync/outbox_sync_rig.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmor::test {
namespace {

// Each entry says "create" as its operation, even those expected to go out as PATCH or PUT, so the
// routes checked here follow from the entity type. Leaving out the last argument gives the key
// "key-1"; passing an empty optional gives an entry without a key.
db::OutboxEntryRow entryOf(std::int64_t id, const std::string& type, const std::string& entityId,
                           const std::string& payload, std::optional<std::string> key = "key-1") {
    return db::OutboxEntryRow{.id = id,
                              .entityType = type,
                              .entityId = entityId,
                              .operation = "create",
                              .payload = payload,
                              .idempotencyKey = std::move(key),
                              .createdAt = kSyncNoon};
}

// A pusher wired to its own fake cloud. Members are initialised in declaration order and the order
// matters: the client needs the cloud's address and the tokens, and the pusher needs the client.
// The pusher's callback holds a pointer to this rig, so a copied or moved rig would leave it
// reading the old one's context.
struct PusherRig {
    FakeCloud cloud;
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    // What the pusher is told about the open session and the employee. Empty unless a test sets
    // it, so a payload that lacks them stays incomplete.
    OutboxPushContext context;
    std::shared_ptr<CloudClient> client;
    CloudOutboxPusher pusher;

    // An empty address means the rig's own fake cloud. Any other address sends the client
    // elsewhere, and the fake cloud then receives nothing.
    explicit PusherRig(std::string baseUrl = {})
        : client(syncCloudClient(baseUrl.empty() ? cloud.baseUrl() : baseUrl, tokens)),
          pusher(client, [this](const db::OutboxEntryRow&) -> QCoro::Task<OutboxPushContext> {
              // Hands out a copy read at the time of the call, so a test may change `context`
              // between two pushes and the second push sees the change.
              co_return OutboxPushContext(context);
          }) {
        tokens->set("token-1", 3600);
    }

    PushResult push(const db::OutboxEntryRow& entry) { return runTask(pusher.push(entry)); }
};

// ---- the route table ----

struct RouteCase {
    const char* type;
    const char* method;
    const char* path;
    const char* query;
    std::optional<OrderedJson> body;  // none: the body the mappers give for the payload
};

// Each row pushes the sample payload of its type and compares the one request that arrives with
// the row. Table, waiter and customer changes carry their values in the query and send an empty
// object as the body.
TEST(OutboxPusher, WritesEveryEntityTypeToItsRoute) {
    const OrderedJson empty = OrderedJson::object();
    const RouteCase cases[] = {
        {"order", "POST", "/api/v1/pos/orders", "", {}},
        {"order_status", "PATCH", "/api/v1/pos/orders/o1/status", "", {}},
        {"order_return", "POST", "/api/v1/pos/orders/o1/returns", "",
         samplePayload("order_return", "o1")},
        {"order_items", "PATCH", "/api/v1/pos/orders/o1/items", "", {}},
        {"order_table", "PATCH", "/api/v1/pos/orders/o1/table", "tableId=t-2&orderType=dineIn",
         empty},
        {"order_waiter", "PATCH", "/api/v1/pos/orders/o1/waiter", "employeeId=u-waiter", empty},
        {"order_notes", "PATCH", "/api/v1/pos/orders/o1/notes", "", {}},
        {"order_label", "PATCH", "/api/v1/pos/orders/o1/label", "", {}},
        {"order_guests", "PATCH", "/api/v1/pos/orders/o1/guests", "", {}},
        {"order_customer", "PATCH", "/api/v1/pos/orders/o1/customer", "customerId=c-1", empty},
        {"payment", "POST", "/api/v1/pos/payments", "", {}},
        {"debt_repayment", "POST", "/api/v1/pos/debts/repayments", "", {}},
        {"cash_movement", "POST", "/api/v1/pos/cash-movements", "", {}},
        {"customer", "POST", "/api/v1/pos/customers", "", {}},
        {"reservation", "POST", "/api/v1/pos/reservations", "", {}},
        {"reservation_tables", "PUT", "/api/v1/pos/reservations/o1", "",
         OrderedJson{{"tableIds", OrderedJson::array({"t-1", "t-2"})}}},
        {"reservation_status", "PATCH", "/api/v1/pos/reservations/o1/status", "", {}},
        {"table_status", "PATCH", "/api/v1/pos/tables/o1/status", "", {}},
        {"session_open", "POST", "/api/v1/pos/sessions/open", "", {}},
        {"session_close", "POST", "/api/v1/pos/sessions/o1/close", "", {}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.type);
        // A new rig for each row, so the count of one request below belongs to this row alone.
        PusherRig rig;
        // The answer carries an lsn of 5, which the result must hand back for each type, whatever
        // its route.
        rig.cloud.script(c.method, c.path, {FakeAnswer::json(201, R"({"id":"o1","lsn":5})")});
        const OrderedJson payload = samplePayload(c.type, "o1");
        const PushResult result =
            rig.push(entryOf(3, c.type, "o1", payload.dump(), "key-" + std::string(c.type)));
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.lsn, 5);
        const std::vector<FakeRequest> sent = rig.cloud.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].path, c.path);
        EXPECT_EQ(sent[0].query, c.query);
        EXPECT_EQ(sent[0].header("Idempotency-Key"), "key-" + std::string(c.type));
        // The rows with a written body are the types for which outboxRequestBody gives none. A new
        // row for such a type must write its body out too, since dereferencing the empty optional
        // is undefined behaviour.
        const OrderedJson expected = c.body ? *c.body : *outboxRequestBody(c.type, payload);
        // Compared as parsed JSON, so the spacing of the text does not matter. OrderedJson keeps
        // its keys in order, though, and the order counts in the comparison.
        EXPECT_EQ(OrderedJson::parse(sent[0].body), expected);
        // Only the table status is expected to carry the header, with 4 as its version; for the
        // other types it must be absent, not merely empty.
        EXPECT_EQ(sent[0].header("If-Match"), std::string(c.type) == "table_status"
                                                  ? std::optional<std::string>("4")
                                                  : std::nullopt);
    }
}

TEST(OutboxPusher, SendsTheEntrysKeyOrOneMadeOfItsIdTheSameOnEveryRetry) {
    PusherRig rig;
    // One scripted 503 answers all sixteen requests of this test, so each push uses up its retries
    // and ends as retryable.
    rig.cloud.script("PATCH", "/api/v1/pos/orders/o1/notes", {FakeAnswer::json(503)});
    const std::string payload = samplePayload("order_notes", "o1").dump();
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(), std::optional<std::string>("k-77")}) {
        SCOPED_TRACE(key.value_or("no key"));
        // The rig is shared by both rounds, so each looks only at what it added: the first covers
        // requests 0 to 7, the second 8 to 15.
        const std::size_t before = rig.cloud.requests().size();
        // The second push stands for a later attempt at the same entry. It must repeat the key of
        // the first, or the cloud could not tell that the write is the same one.
        for (int push = 0; push < 2; ++push)
            EXPECT_TRUE(rig.push(entryOf(17, "order_notes", "o1", payload, key)).retryable);
        const std::vector<FakeRequest> sent = rig.cloud.requests();
        ASSERT_EQ(sent.size(), before + 8);  // each push: the first try and the client's 3 retries
        // An entry without a key gets one made of its id, here 17, giving "outbox-17". The id does
        // not change between attempts, so neither does the key.
        for (std::size_t i = before; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].header("Idempotency-Key"), key.value_or("outbox-17"));
    }
    // Eight requests went out under each key, and the fake cloud must not count them as a key
    // reused.
    EXPECT_TRUE(rig.cloud.reusedKeys().empty());
}

TEST(OutboxPusher, SendsIfMatchOnlyForATableStatusWithAVersion) {
    struct Case {
        const char* type;
        OrderedJson payload;
        std::optional<std::string> ifMatch;
    };
    // The last row has a version as well but is an order status, which shows that a version alone
    // does not bring the header; the entity type decides too.
    const Case cases[] = {
        {"table_status", OrderedJson{{"status", "free"}, {"version", 4}}, "4"},
        {"table_status", OrderedJson{{"status", "free"}}, std::nullopt},
        {"order_status", OrderedJson{{"toStatus", "ready"}, {"version", 4}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        PusherRig rig;
        // Both routes are scripted for each row, since the rows differ in type and share the id
        // t1.
        rig.cloud.script("PATCH", "/api/v1/pos/tables/t1/status", {FakeAnswer::json(200)});
        rig.cloud.script("PATCH", "/api/v1/pos/orders/t1/status", {FakeAnswer::json(200)});
        EXPECT_TRUE(rig.push(entryOf(1, c.type, "t1", c.payload.dump())).ok);
        EXPECT_EQ(rig.cloud.requests().at(0).header("If-Match"), c.ifMatch);
    }
}

TEST(OutboxPusher, AnOrderCustomerWithoutACustomerSendsNoQuery) {
    PusherRig rig;
    rig.cloud.script("PATCH", "/api/v1/pos/orders/o1/customer", {FakeAnswer::json(200)});
    // An empty string, a null and an absent key must all be read as no customer. The request is
    // still sent, with an empty object as its body, rather than being rejected or carrying an
    // empty customerId.
    for (const OrderedJson& payload :
         {OrderedJson{{"customerId", ""}}, OrderedJson{{"customerId", nullptr}},
          OrderedJson::object()}) {
        SCOPED_TRACE(payload.dump());
        EXPECT_TRUE(rig.push(entryOf(1, "order_customer", "o1", payload.dump())).ok);
        // The rig is shared by the three payloads, so the latest request is the one this payload
        // caused.
        const FakeRequest sent = rig.cloud.requests().back();
        EXPECT_EQ(sent.method, "PATCH");
        EXPECT_EQ(sent.body, "{}");
        EXPECT_EQ(sent.query, "");
    }
}

TEST(OutboxPusher, KeepsAnIdToOnePathSegmentAndNeverSendsOneThatCannotBe) {
    PusherRig rig;
    // The slash becomes %2F and the question mark %3F. Left as they are, the slash would split the
    // id into two segments and the question mark would start a query, addressing another route.
    rig.cloud.script("PATCH", "/api/v1/pos/orders/a%2Fb%3Fc/status", {FakeAnswer::json(200)});
    const std::string payload = samplePayload("order_status", "x").dump();
    EXPECT_TRUE(rig.push(entryOf(1, "order_status", "a/b?c", payload)).ok);
    ASSERT_EQ(rig.cloud.requests().size(), 1u);
    EXPECT_EQ(rig.cloud.requests()[0].path, "/api/v1/pos/orders/a%2Fb%3Fc/status");
    EXPECT_EQ(rig.cloud.requests()[0].query, "");

    // Escaping cannot help these ids. An empty one leaves an empty segment, and dot segments are
    // removed when a URL is normalised, so the path would point to a different resource.
    for (const char* id : {"", ".", ".."}) {
        SCOPED_TRACE(id);
        const PushResult r = rig.push(entryOf(2, "order_status", id, payload));
        EXPECT_FALSE(r.ok);
        // Another attempt would meet the same id, so the entry must not be retried. There is no
        // status code either, because no request was made.
        EXPECT_FALSE(r.retryable);
        EXPECT_FALSE(r.statusCode);
        EXPECT_EQ(r.detail, "\"" + std::string(id) + "\" cannot be an id in a URL path");
    }
    // Still the single request of the "a/b?c" push: the three bad ids added none.
    EXPECT_EQ(rig.cloud.requests().size(), 1u);
}

// ---- classification ----

struct PushOutcome {
    // The defaults are expectations too. A row names only the fields that differ, and a field left
    // out is checked to be false or absent, so a row without a detail demands that the result has
    // none.
    bool ok = false;
    bool retryable = false;
    std::optional<int> status;
    std::optional<std::int64_t> lsn;
    bool conflict = false;
    std::optional<std::string> code;
    std::optional<std::string> currentSessionId;
    bool deletedOnCloud = false;
    bool sessionAbsent = false;
    bool unreachable = false;
    bool awaitingDrawer = false;
    std::optional<std::string> detail;
    // For messages whose wording comes from elsewhere, such as a JSON parser. When set, `detail`
    // is not compared at all.
    bool anyDetail = false;  // some text, whatever it says
};

// Compares each field of the outcome one by one, so a failure names the field that differs. It
// does not look at `filledPayload`, which has a test of its own.
void expectOutcome(const PushResult& r, const PushOutcome& want) {
    EXPECT_EQ(r.ok, want.ok);
    EXPECT_EQ(r.retryable, want.retryable);
    EXPECT_EQ(r.statusCode, want.status);
    EXPECT_EQ(r.lsn, want.lsn);
    EXPECT_EQ(r.conflict, want.conflict);
    EXPECT_EQ(r.code, want.code);
    EXPECT_EQ(r.currentSessionId, want.currentSessionId);
    EXPECT_EQ(r.deletedOnCloud, want.deletedOnCloud);
    EXPECT_EQ(r.sessionAbsent, want.sessionAbsent);
    EXPECT_EQ(r.unreachable, want.unreachable);
    EXPECT_EQ(r.awaitingDrawer, want.awaitingDrawer);
    if (want.anyDetail) {
        // The first check guards the second: an absent detail fails the expectation instead of
        // being dereferenced.
        EXPECT_TRUE(r.detail && !r.detail->empty());
    } else {
        EXPECT_EQ(r.detail, want.detail);
    }
}

TEST(OutboxPusher, ClassifiesTheCloudsAnswers) {
    struct Case {
        const char* name;
        const char* type;
        const char* id;
        FakeAnswer answer;
        PushOutcome want;
    };
    // The same status can mean different things by entity type. A 404 is retried for a payment,
    // whose order may not have arrived yet, marks the session as absent for a close, and is final
    // for a customer. Where an answer holds both numbers, cloudLsn 9 wins over lsn 7. A 409 is a
    // conflict even when its body is plain text, only without a code.
    const Case cases[] = {
        {"lsn",
         "order",
         "o1",
         FakeAnswer::json(200, R"({"lsn":812})"),
         {.ok = true, .status = 200, .lsn = 812}},
        {"cloudLsn first",
         "order",
         "o1",
         FakeAnswer::json(201, R"({"cloudLsn":9,"lsn":7})"),
         {.ok = true, .status = 201, .lsn = 9}},
        {"deleted",
         "order",
         "o1",
         FakeAnswer::json(200, R"({"lsn":3,"deletedAt":"2024-05-01"})"),
         {.ok = true, .status = 200, .lsn = 3, .deletedOnCloud = true}},
        {"no lsn", "order", "o1", FakeAnswer::json(204, ""), {.ok = true, .status = 204}},
        {"401",
         "order",
         "o1",
         FakeAnswer::json(401),
         {.retryable = true, .status = 401, .detail = "auth failure (401) on order/o1"}},
        {"403",
         "cash_movement",
         "m1",
         FakeAnswer::json(403),
         {.retryable = true, .status = 403, .detail = "auth failure (403) on cash_movement/m1"}},
        {"404 close",
         "session_close",
         "s1",
         FakeAnswer::json(404),
         {.status = 404, .sessionAbsent = true}},
        {"404 payment",
         "payment",
         "p1",
         FakeAnswer::json(404),
         {.retryable = true,
          .status = 404,
          .detail = "remote dependency not found for payment/p1"}},
        {"404 customer", "customer", "c1", FakeAnswer::json(404), {.status = 404}},
        {"409 session",
         "session_open",
         "s1",
         FakeAnswer::json(409, R"({"code":"session-already-open","currentSessionId":"s9"})"),
         {.status = 409,
          .conflict = true,
          .code = "session-already-open",
          .currentSessionId = "s9"}},
        {"409 detail",
         "order_items",
         "o1",
         FakeAnswer::json(409, R"({"code":"x","detail":"stale edit"})"),
         {.status = 409, .conflict = true, .code = "x", .detail = "stale edit"}},
        {"409 text",
         "order",
         "o1",
         FakeAnswer{.status = 409, .body = "busy", .contentType = "text/plain"},
         {.status = 409, .conflict = true}},
        {"422", "order", "o1", FakeAnswer::json(422, R"({"detail":"bad"})"), {.status = 422}},
        {"429", "order", "o1", FakeAnswer::json(429), {.retryable = true, .status = 429}},
        {"503",
         "order",
         "o1",
         FakeAnswer::json(503),
         {.retryable = true, .status = 503, .detail = "HTTP 503"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PusherRig rig;
        // The route builder itself supplies the method and path to script, so the rows need not
        // repeat them. A wrong route would go unnoticed here; the route table test is what checks
        // those.
        const OutboxRoute route =
            buildOutboxRoute(entryOf(1, c.type, c.id, samplePayload(c.type, c.id).dump()),
                             samplePayload(c.type, c.id), {});
        rig.cloud.script(route.method, route.path, {c.answer});
        expectOutcome(rig.push(entryOf(1, c.type, c.id, samplePayload(c.type, c.id).dump())),
                      c.want);
        // A 503 is retried inside the client: the first try and three retries make four requests,
        // all within one push, before the outcome is reported.
        if (std::string(c.name) == "503") {
            EXPECT_EQ(rig.cloud.requests().size(), 4u);
        }
    }
}

TEST(OutboxPusher, NoAnswerAtAllIsUnreachable) {
    // The rig's own fake cloud is running but not addressed; the client is pointed at a closed
    // port instead.
    PusherRig rig("http://127.0.0.1:" + std::to_string(closedPort()));
    const PushResult r = rig.push(entryOf(1, "order", "o1", samplePayload("order", "o1").dump()));
    EXPECT_TRUE(r.unreachable);
    EXPECT_TRUE(r.retryable);
    // The missing status is what sets this apart from a 503, which is retryable as well but did
    // get an answer.
    EXPECT_FALSE(r.statusCode);
    EXPECT_TRUE(r.detail && !r.detail->empty());
}

TEST(OutboxPusher, ClassifiesWhatFailsBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        db::OutboxEntryRow entry;
        PushOutcome want;
        const char* warning;  // prefix of the pusher's warning
    };
    // Three kinds of failure. A payload that cannot be read is retryable. One that lacks its
    // session or employee is retryable and waits for a drawer, as a later context can fill the
    // gap. One that a retry cannot mend, such as an unknown type, is not retryable. Blank values
    // count as missing: two empty table ids make an empty list, and a guest count of 0 reads as
    // none.
    const Case cases[] = {
        {"not json",
         entryOf(4, "order", "o1", "not json"),
         {.retryable = true, .anyDetail = true},
         "unexpected error pushing entry 4: "},
        {"not an object",
         entryOf(4, "order", "o1", "[1]"),
         {.retryable = true, .anyDetail = true},
         "unexpected error pushing entry 4: "},
        {"no session, no employee",
         entryOf(5, "order", "o1", orderPayload("o1", {}, {}).dump()),
         {.retryable = true,
          .awaitingDrawer = true,
          .detail = "order 5: cashierSessionId or employeeId missing"},
         "outbox push deferred (missing cloud context): order 5: "},
        {"payment without session",
         entryOf(6, "payment", "p1", samplePayment("p1", "o1", {}).toJson().dump()),
         {.retryable = true,
          .awaitingDrawer = true,
          .detail = "payment 6: cashierSessionId missing"},
         "outbox push deferred (missing cloud context): payment 6: "},
        {"repayment without debtor: no session heals it",
         entryOf(11, "debt_repayment", "d1",
                 [] {
                     OrderedJson payload = samplePayload("debt_repayment", "d1");
                     // Takes out the debtor alone. The result is deferred like a missing session,
                     // yet `awaitingDrawer` must stay false, because opening a drawer does not
                     // supply a debtor.
                     payload.erase("debtorId");
                     return payload.dump();
                 }()),
         {.retryable = true, .detail = "debt repayment 11: debtorId missing"},
         "outbox push deferred (missing cloud context): debt repayment 11: "},
        {"table missing",
         entryOf(7, "order_table", "o1", R"({"orderType":"dineIn"})"),
         {.detail = "order_table payload missing tableId"},
         "mapper rejected entry 7: "},
        {"no tables",
         entryOf(8, "reservation_tables", "r1", R"({"tableIds":["",""]})"),
         {.detail = "reservation_tables payload tableIds bo'sh"},
         "mapper rejected entry 8: "},
        {"guests zero",
         entryOf(9, "order_guests", "o1", R"({"guestCount":0})"),
         {.detail = "order_guests payload missing guestCount"},
         "mapper rejected entry 9: "},
        {"unknown type",
         entryOf(10, "x", "o1", "{}"),
         {.detail = "Unknown outbox entityType: x"},
         "unroutable entry 10 (x): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig's context is left empty, so nothing fills in the session or employee that some
        // of these payloads lack.
        PusherRig rig;
        // Must exist before the push, so that the warning is caught.
        LogCapture log("outbox_pusher");
        const PushResult r = rig.push(c.entry);
        expectOutcome(r, c.want);
        // Exactly one warning for each failure. The prefix holds the entry's id, which lets a
        // reader of the log find the row in the outbox.
        EXPECT_EQ(log.messages(LogLevel::Warning, c.warning).size(), 1u);
        EXPECT_TRUE(rig.cloud.requests().empty());
    }
}

TEST(OutboxPusher, FillsInTheContextOnceAndHandsBackThePayloadThatHoldsIt) {
    PusherRig rig;
    // The cloud keeps failing, so the entry has to be pushed again, which is when a changed
    // context could do harm.
    rig.cloud.script("POST", "/api/v1/pos/orders", {FakeAnswer::json(503)});
    rig.context = {.cashierSessionId = "s-open", .employeeId = "u-boss"};
    const PushResult first = rig.push(entryOf(5, "order", "o1", orderPayload("o1", {}, {}).dump()));
    // An assertion rather than an expectation, as the next line dereferences the payload.
    ASSERT_TRUE(first.filledPayload);
    const OrderedJson filled = OrderedJson::parse(*first.filledPayload);
    EXPECT_EQ(filled["cashierSessionId"], "s-open");
    EXPECT_EQ(filled["employeeId"], "u-boss");

    // Another session opened meanwhile: the kept payload still sends the first one.
    rig.context = {.cashierSessionId = "s-later", .employeeId = "u-other"};
    // Pushes the entry with the payload the first push handed back, as a caller that stored it
    // would. Whoever drops that payload loses the session chosen first.
    const PushResult again = rig.push(entryOf(5, "order", "o1", *first.filledPayload));
    // Both values are now in the payload, so there is nothing left to fill in and nothing new to
    // store.
    EXPECT_FALSE(again.filledPayload);
    const std::vector<FakeRequest> sent = rig.cloud.requests();
    // Two pushes of four requests each, the first try and three retries.
    ASSERT_EQ(sent.size(), 8u);
    // Compared as text, not as parsed JSON: one idempotency key must go with one unchanged body,
    // across the change of context as well.
    for (const FakeRequest& r : sent)
        EXPECT_EQ(r.body, sent.front().body);
    EXPECT_EQ(OrderedJson::parse(sent.front().body)["cashierSessionId"], "s-open");

    // A payload naming its own session and employee fills in nothing.
    EXPECT_FALSE(
        rig.push(entryOf(6, "order", "o2", orderPayload("o2", "s1").dump())).filledPayload);
}

TEST(OutboxPusher, CutsALongRejectedBodyInTheLog) {
    PusherRig rig;
    // Longer than the 500 characters the log keeps, so 200 of the 700 must be dropped.
    const std::string longText(700, 'x');
    rig.cloud.script("POST", "/api/v1/pos/customers",
                     {FakeAnswer{.status = 400, .body = longText, .contentType = "text/plain"}});
    LogCapture log("outbox_pusher");
    rig.push(entryOf(1, "customer", "c1", samplePayload("customer", "c1").dump()));
    const auto lines =
        log.messages(LogLevel::Warning, "cloud rejected POST /api/v1/pos/customers (400)");
    // An assertion, because the line is read by index just below.
    ASSERT_EQ(lines.size(), 1u);
    // The ellipsis follows the 500 characters kept, so the cut shows in the log.
    EXPECT_EQ(lines[0], "cloud rejected POST /api/v1/pos/customers (400) for customer/c1: " +
                            std::string(500, 'x') + "…");
}

}  // namespace
}  // namespace kelmor::test
