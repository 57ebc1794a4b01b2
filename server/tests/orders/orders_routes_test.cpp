// The orders routes on the real server over real sockets and a real database file: creation,
// versions, kitchen follow-ups, field patches, the write path's refusals and the order list.
#include "server/tests/orders/orders_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace kelmor::test {
namespace {

// Builds the JSON of one order line at a unit price of 10. An empty productId stands for "p-" plus
// the line id: line("l1", 3) is product p-l1 with a total of 30.
Json line(const std::string& id, int quantity, const std::string& productId = "") {
    return Json{{"id", id},
                {"productId", productId.empty() ? "p-" + id : productId},
                {"productName", "Dish " + id},
                {"unitPrice", 10.0},
                {"quantity", quantity},
                {"totalPrice", 10.0 * quantity}};
}

// Enough for a create. It has no Idempotency-Key, so such a request is not replayed, and no
// If-Match, which the patches ask for.
const Headers kDevice1 = {{"X-Device-Id", "d1"}};

TEST(OrdersRoutes, CreateAnswersTheStoredOrderWithItsNumber) {
    OrdersServer s;
    // The request has no headers at all, so the missing device is what gets reported.
    const Answer missing = s.call("POST", s.orders(), {}, "{}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.detail(), "X-Device-Id header required");

    // Keys the server owns are not taken from the body.
    const Answer a = s.call("POST", s.orders(), kDevice1,
                            R"({"orderType":"takeaway","status":"confirmed","guestCount":2.7,)"
                            R"("orderNumber":"999","source":"telegram","deliveryFee":5,)"
                            R"("promoCode":"X","note":"by the window","total":30})");
    ASSERT_EQ(a.status, 201) << a.raw.body;
    EXPECT_EQ(a.raw.header("content-type"), "application/json");
    const Json& order = a.json["order"];
    EXPECT_EQ(a.json["version"], 1);
    // The body asked for 999, but the number is given out by the server, and the first order on a
    // fresh database gets 001.
    EXPECT_EQ(order["orderNumber"], "001");
    // A fraction is cut off, not rounded: 2.7 becomes 2.
    EXPECT_EQ(order["guestCount"], 2);
    EXPECT_EQ(order["source"], "own");
    EXPECT_EQ(order["orderType"], "takeaway");
    EXPECT_EQ(order["status"], "confirmed");
    EXPECT_EQ(order["deviceId"], "d1");
    EXPECT_EQ(order["deliveryFee"], 0.0);
    EXPECT_EQ(order["promoCode"], nullptr);
    EXPECT_EQ(order["note"], "by the window");
    // Unlike the keys above, the total and the note are taken from the client as sent.
    EXPECT_EQ(order["total"], 30.0);
    // Reads the stored order, so the answer alone does not satisfy the test.
    EXPECT_EQ(s.order(order["id"])->status, OrderStatus::confirmed);
    ASSERT_EQ(s.outboxOf("order").size(), 1u);
}

// Sends eleven bad bodies to one server and checks at the end that none of them left a trace.
TEST(OrdersRoutes, CreateRefusesBadInputAndWritesNothing) {
    struct Case {
        const char* body;
        // nullptr where only the start of the message is checked: the text after "items[0]" is not
        // fixed by this test.
        const char* detail;
    };
    // The guest count is tried just outside its range on both sides (0 and 501), as text, and as
    // 1e300, which no integer type can hold and so has to be refused before it is converted.
    const Case cases[] = {
        {"", "Empty body"},
        {"[1]", "Body must be a JSON object"},
        {R"({"guestCount":0})", "guestCount must be a positive integer no greater than 500"},
        {R"({"guestCount":501})", "guestCount must be a positive integer no greater than 500"},
        {R"({"guestCount":"3"})", "guestCount must be a positive integer no greater than 500"},
        {R"({"guestCount":1e300})", "guestCount must be a positive integer no greater than 500"},
        {R"({"status":"paid"})", "Unknown order status paid"},
        {R"({"orderType":"pickup"})", "Unknown orderType pickup"},
        {R"({"items":{}})", "items must be an array"},
        {R"({"items":[{"id":"l1"}]})", nullptr},
        {R"({"tableId":5})", "tableId must be a string"},
    };
    OrdersServer s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer a = s.call("POST", s.orders(), kDevice1, c.body);
        EXPECT_EQ(a.status, 400) << a.raw.body;
        if (c.detail) {
            EXPECT_EQ(a.detail(), c.detail);
        } else {
            EXPECT_TRUE(a.detail().starts_with("Invalid item: items[0]")) << a.detail();
        }
    }
    // Checked once after the loop: a single refused body that used up an order number or queued an
    // entry would show here.
    EXPECT_TRUE(s.orderNumbersOfDay().empty());
    EXPECT_TRUE(s.outboxNow().empty());
}

// Only employees with the waiter role are checked, and only for takeaway and delivery orders. The
// waiter here may create takeaway only, so delivery is refused while dineIn and kiosk pass. A
// cashier without permissions and an employee with no user row both pass as well.
TEST(OrdersRoutes, WaitersNeedThePermissionOfTakeawayAndDelivery) {
    OrdersServer s;
    // Written out in full because the role decides the outcome; seedUser gives another role.
    const User waiter{.id = "w1",
                      .deviceId = "server",
                      .name = "Waiter",
                      .role = UserRole::waiter,
                      .permissions = {"orders.orders.create_takeaway"},
                      .createdAt = kOrderNoon,
                      .updatedAt = kOrderNoon};
    s.run([waiter](db::Db& c) { db::UsersDao{}.upsert(c, waiter); });
    s.seedUser("cashier", {});  // another role: never asked
    struct Case {
        const char* employee;
        const char* type;
        int status;
    };
    const Case cases[] = {{"w1", "delivery", 403},      {"w1", "takeaway", 201},
                          {"w1", "dineIn", 201},        {"w1", "kiosk", 201},
                          {"cashier", "delivery", 201}, {"nobody", "delivery", 201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.employee) + " " + c.type);
        const Answer a = s.call("POST", s.orders(), kDevice1,
                                Json{{"employeeId", c.employee}, {"orderType", c.type}}.dump());
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        if (c.status == 403) {
            // The message names the permission for the requested type, not the one the waiter has.
            EXPECT_EQ(a.detail(), "Missing permission: orders.orders.create_delivery");
        }
    }
}

// The same body is sent three times. With the same key the second request gets the first answer
// back; without a key the third is a new attempt to create an order whose id is taken.
TEST(OrdersRoutes, ATakenIdIsAConflictAndARetryWithItsKeyIsReplayed) {
    OrdersServer s;
    const Headers keyed = {{"X-Device-Id", "d1"}, {"Idempotency-Key", "k-1"}};
    const std::string body = R"({"id":"o-1","status":"confirmed"})";
    const Answer first = s.call("POST", s.orders(), keyed, body);
    ASSERT_EQ(first.status, 201);
    const Answer retry = s.call("POST", s.orders(), keyed, body);
    EXPECT_EQ(retry.status, 201);
    // Compared as raw text, so the replay must be the same bytes and not merely an equal order.
    EXPECT_EQ(retry.raw.body, first.raw.body);
    EXPECT_EQ(retry.raw.header("X-Idempotent-Replay"), "true");
    EXPECT_EQ(retry.raw.header("content-type"), "application/json");

    // Sent without a key, so there is no stored answer to fall back on and the duplicate id is
    // reported.
    const Answer again = s.call("POST", s.orders(), kDevice1, body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.raw.header("content-type"), "application/problem+json");
    EXPECT_EQ(again.detail(), "Order o-1 already exists");
    // Three requests, one write: neither the replay nor the conflict queued anything.
    EXPECT_EQ(s.outboxOf("order").size(), 1u);
}

// A store whose own storing of answers never reaches the file, as when the server is killed
// between a write's commit and the commit of its answer: only an answer stored with the write
// itself can be replayed.
class AnswersStoredOnlyWithTheWrite : public DatabaseIdempotencyStore {
public:
    using DatabaseIdempotencyStore::DatabaseIdempotencyStore;
    QCoro::Task<void> store(IdempotencyScope, IdempotentAnswer) override {
        // Counted before the throw, otherwise the test could not see that the call was made.
        ++storedAfterTheWrite;
        // The co_return after it is never reached but has to stay: it makes this function a
        // coroutine, so the exception is held in the task and comes out where the task is awaited.
        // Without it the exception would be thrown by the call itself.
        throw std::runtime_error("killed before the answer was stored");
        co_return;
    }
    // Atomic so that it can be raised on a server thread and read by the test.
    std::atomic<int> storedAfterTheWrite{0};
};

// Each step is sent twice with one key. As the store's own saving of answers fails, a replay
// proves that the answer was committed together with the write.
TEST(OrdersRoutes, AKeyedOrderWriteCommitsItsAnswerWithIt) {
    std::shared_ptr<AnswersStoredOnlyWithTheWrite> store;
    // The factory hands the store to the server and leaves a second owner in `store`, through
    // which the counter is read at the end. `store` is empty until the server has been built.
    OrdersServer s(loopbackConfig(), true, [&store](std::shared_ptr<db::AppDatabase> database) {
        store = std::make_shared<AnswersStoredOnlyWithTheWrite>(std::move(database));
        return store;
    });
    struct Step {
        const char* what;
        const char* method;
        std::string path;
        // The version the step expects. Each order write raises it by one and the lock does not,
        // so the steps depend on their sequence: 1 after create, then 2, 3, 4 and 5 after the
        // completion.
        std::int64_t ifMatch;  // 0: none
        std::string body;
        int status;
        // False for the lock, whose answer is not an order and so cannot be compared with the
        // status route's answer.
        bool answersTheOrder = true;
    };
    const std::string order = s.orders("/o-1");
    const Step steps[] = {
        {"create", "POST", s.orders(), 0,
         Json{{"id", "o-1"}, {"status", "confirmed"}, {"items", {line("l1", 1)}}}.dump(), 201},
        {"lock", "POST", order + "/lock", 0, R"({"force":false})", 200, false},
        {"items", "PATCH", order + "/items", 1, Json{{"items", {line("l1", 3)}}}.dump(), 200},
        {"guests", "PATCH", order + "/guests", 2, R"({"guestCount":4})", 200},
        {"status", "PATCH", order + "/status", 3, R"({"status":"preparing"})", 200},
        {"completion", "PATCH", order + "/status", 4, R"({"status":"completed"})", 200},
    };
    // Each step gets a new key, k-1 to k-6. A key used again would bring back the answer of an
    // earlier step.
    int key = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Headers headers = {{"X-Device-Id", "d1"},
                           {"Idempotency-Key", "k-" + std::to_string(++key)}};
        if (step.ifMatch) headers.push_back({"If-Match", std::to_string(step.ifMatch)});
        const Answer first = s.call(step.method, step.path, headers, step.body);
        ASSERT_EQ(first.status, step.status) << first.raw.body;
        // No replay mark on the first answer: it comes from a real write.
        EXPECT_EQ(first.raw.header("X-Idempotent-Replay"), std::nullopt);
        // Taken after the first request, so any difference seen later was caused by the retry.
        const std::size_t outbox = s.outboxNow().size();

        const Answer retry = s.call(step.method, step.path, headers, step.body);
        EXPECT_EQ(retry.status, step.status) << retry.raw.body;
        EXPECT_EQ(retry.raw.body, first.raw.body);
        EXPECT_EQ(retry.raw.header("X-Idempotent-Replay"), "true");
        EXPECT_EQ(retry.raw.header("content-type"), "application/json");
        // A retry that ran the write again would have queued another entry.
        EXPECT_EQ(s.outboxNow().size(), outbox);

        if (!step.answersTheOrder) continue;
        // The answer stored with the write is the one the route makes itself: a move back to
        // draft is ignored and answers the stored order as it stands.
        const std::int64_t version = first.json["version"];
        // Holds for the create too, where ifMatch is 0 and the new order has version 1.
        EXPECT_EQ(version, step.ifMatch + 1);
        // Sent without a key, so this answer is freshly made by the route and gives something
        // independent to compare the stored one with.
        const Answer same = s.call("PATCH", order + "/status",
                                   {{"X-Device-Id", "d1"}, {"If-Match", std::to_string(version)}},
                                   R"({"status":"draft"})");
        EXPECT_EQ(same.status, 200);
        EXPECT_EQ(same.raw.body, first.raw.body);
    }
    // Nothing is stored after the writes: each answer went with its write, in one commit.
    EXPECT_EQ(store->storedAfterTheWrite, 0);
}

// All twenty requests carry one key, so one of them writes and the others have to wait for or find
// its answer.
TEST(OrdersRoutes, TwentyConcurrentRetriesWithOneKeyCreateOneOrder) {
    OrdersServer s;
    const std::string body = Json{{"status", "confirmed"}, {"items", {line("l1", 2)}}}.dump();
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    // All requests are sent on their own connections before any answer is read. Reading inside
    // this loop would finish each request before the next and remove the overlap under test.
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(s.port));
        clients.back()->send(HttpTestClient::format(
            "POST", s.orders(), {{"X-Device-Id", "d1"}, {"Idempotency-Key", "same"}}, body));
    }
    // A connection without an answer adds a default RawResponse, so the list still has twenty
    // entries and the gap fails a check below instead of being skipped.
    std::vector<RawResponse> answers;
    for (auto& client : clients)
        answers.push_back(client->read().value_or(RawResponse{}));

    int replays = 0;
    for (const RawResponse& a : answers) {
        EXPECT_EQ(a.status, 201);
        // Equal bodies mean that every client is told of the same order, with the same id and
        // number.
        EXPECT_EQ(a.body, answers.front().body);
        replays += a.header("X-Idempotent-Replay") == "true" ? 1 : 0;
    }
    // 20 answers less the one that did the write.
    EXPECT_EQ(replays, 19);
    EXPECT_EQ(s.orderNumbersOfDay().size(), 1u);
    EXPECT_EQ(s.outboxNow().size(), 1u);
}

// Goes through the refusals in turn on an order that stays at version 1, then makes the valid
// change with that same version.
TEST(OrdersRoutes, StatusChangesNeedTheCurrentVersion) {
    OrdersServer s;
    const std::string id = s.create("d1");
    const std::string path = s.orders("/" + id + "/status");

    // The body is not even JSON, yet the missing header is what gets reported: If-Match is looked
    // at before the body.
    const Answer missing = s.call("PATCH", path, kDevice1, "not json");
    EXPECT_EQ(missing.status, 412);
    EXPECT_EQ(missing.detail(), "If-Match header is required for this write");
    // A header that is present but unreadable is a bad request (400), not a failed precondition
    // (412).
    const Answer broken = s.call("PATCH", path, {{"X-Device-Id", "d1"}, {"If-Match", "v1"}},
                                 R"({"status":"preparing"})");
    EXPECT_EQ(broken.status, 400);
    EXPECT_EQ(broken.detail(), "If-Match header must be an integer version");

    // The version is sent in quotes, the way HTTP writes an entity tag, and is still read as the
    // number 7. The answer carries both versions so that the client can catch up.
    const Answer stale = s.call("PATCH", path, {{"X-Device-Id", "d1"}, {"If-Match", "\"7\""}},
                                R"({"status":"preparing"})");
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.detail(), "Version conflict on order " + id);
    EXPECT_EQ(stale.json["expectedVersion"], 7);
    EXPECT_EQ(stale.json["currentVersion"], 1);

    struct Case {
        const char* body;
        const char* detail;
    };
    // The version is right in these requests, so the body alone causes the refusal. A status that
    // is not a string is treated like a missing one.
    for (const Case& c :
         {Case{"{}", "status field required"}, Case{R"({"status":1})", "status field required"},
          Case{R"({"status":"paid"})", "Unknown order status paid"}}) {
        SCOPED_TRACE(c.body);
        const Answer a = s.call("PATCH", path, {{"X-Device-Id", "d1"}, {"If-Match", "1"}}, c.body);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.detail(), c.detail);
    }

    // Version 1 is still accepted, which also shows that the refused requests above did not raise
    // it.
    const Answer ok = s.setStatus(id, "d1", 1, "preparing");
    ASSERT_EQ(ok.status, 200) << ok.raw.body;
    EXPECT_EQ(ok.json["version"], 2);
    EXPECT_EQ(ok.json["order"]["status"], "preparing");
    EXPECT_EQ(s.outboxOf("order_status").size(), 1u);
}

// Fifty devices try to change version 1 at the same time. Without a shared key each request is a
// change of its own, and the version check has to let exactly one through.
TEST(OrdersRoutes, FiftyConcurrentChangesOfOneVersionLeaveOneWinner) {
    OrdersServer s;
    const std::string id = s.create("d1");
    std::vector<std::unique_ptr<HttpTestClient>> clients;
    // As in the test of concurrent retries, everything is sent before anything is read, so that
    // the requests overlap.
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<HttpTestClient>(s.port));
        clients.back()->send(
            HttpTestClient::format("PATCH", s.orders("/" + id + "/status"),
                                   {{"X-Device-Id", "d" + std::to_string(i)}, {"If-Match", "1"}},
                                   R"({"status":"preparing"})"));
    }
    int won = 0;
    for (auto& client : clients) {
        const Answer a = OrdersServer::decode(client->read().value_or(RawResponse{}));
        if (a.status == 200) {
            ++won;
            EXPECT_EQ(a.json["version"], 2);
            continue;
        }
        // The losers ask for a status the order has by now, yet they get a conflict: their version
        // is stale and the repeated status does not excuse it.
        EXPECT_EQ(a.status, 412) << a.raw.body;
        EXPECT_EQ(a.json["expectedVersion"], 1);
        // Each loser is shown the version the winner wrote, so it was compared with the committed
        // order.
        EXPECT_EQ(a.json["currentVersion"], 2);
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(s.version(id), 2);
    // A losing request must not leave an entry behind either.
    EXPECT_EQ(s.outboxOf("order_status").size(), 1u);
}

// Removing the last line turns the edit into a cancellation. The kitchen must hear of it once, as
// a cancelled order and not also as removed lines.
TEST(OrdersRoutes, EmptyingAConfirmedOrderCancelsItWithOneKitchenCancellation) {
    OrdersServer s;
    // The manager named in authorizedByEmployeeId needs a user row that holds the edit permission.
    s.seedUser("mgr", {"orders.orders.edit"});
    const std::string id = s.create("d1", Json::array({line("l1", 2)}));
    // Editing items requires the device to hold the order's lock. Taking it leaves the version
    // alone, so the patch can still send 1.
    ASSERT_EQ(s.lock(id, "d1").status, 200);
    const Answer a =
        s.call("PATCH", s.orders("/" + id + "/items"), {{"X-Device-Id", "d1"}, {"If-Match", "1"}},
               R"({"items":[],"employeeId":"e1","authorizedByEmployeeId":"mgr",)"
               R"("cancellationReason":"left"})");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.json["order"]["status"], "cancelled");
    EXPECT_EQ(s.order(id)->status, OrderStatus::cancelled);
    // The whole list is compared, so an extra recordRemoved call would fail. Fatal because
    // calls[0] is read next.
    ASSERT_EQ(s.kitchen->kinds(), std::vector<std::string>{"cancelOrder"});
    // The kitchen is given the authorizing manager and not the employee e1 who sent the edit.
    EXPECT_EQ(s.kitchen->calls[0].requestedBy, "mgr");
    EXPECT_EQ(s.kitchen->calls[0].text, "left");
}

// The removal is recorded either way. The second call, cancelQueued, follows only if recording
// reported something queued.
TEST(OrdersRoutes, RemovedLinesAreQueuedForTheKitchenAndPrintedWhenAny) {
    struct Case {
        int queued;
        std::vector<std::string> calls;
    };
    for (const Case& c : {Case{1, {"recordRemoved", "cancelQueued"}}, Case{0, {"recordRemoved"}}}) {
        SCOPED_TRACE(c.queued);
        OrdersServer s;
        // Sets what the kitchen double reports for the removal: 1 leads to two calls, 0 to one.
        s.kitchen->queuedOnRemoval = c.queued;
        s.seedUser("mgr", {"orders.orders.edit"});
        const std::string id = s.create("d1", Json::array({line("l1", 1), line("l2", 1)}));
        ASSERT_EQ(s.lock(id, "d1").status, 200);
        // l2 is missing from the new list, and that is how a line is removed: the patch sends the
        // complete set of lines that remain.
        const Answer a = s.call(
            "PATCH", s.orders("/" + id + "/items"), {{"X-Device-Id", "d1"}, {"If-Match", "1"}},
            Json{{"items", {line("l1", 1)}}, {"total", 10}, {"authorizedByEmployeeId", "mgr"}}
                .dump());
        ASSERT_EQ(a.status, 200) << a.raw.body;
        EXPECT_EQ(a.json["version"], 2);
        // Compared in sequence, since the removal has to be recorded before its print is started.
        EXPECT_EQ(s.kitchen->kinds(), c.calls);
    }
}

// Printing is a follow-up of a committed change: a dead printer is logged and the terminal
// still gets the change.
TEST(OrdersRoutes, KitchenFailuresAfterTheWriteAreLoggedNotAnswered) {
    OrdersServer s;
    LogCapture log("orders_routes");
    // Set before the order is created. Only the cancellation is expected to log a failure, so
    // creating the order must not call the kitchen.
    s.kitchen->failing = true;
    const std::string id = s.create("d1");
    const Answer a = s.setStatus(id, "d1", 1, "cancelled");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.json["order"]["status"], "cancelled");
    // Exactly one warning, which carries the order id and the printer's own error text.
    EXPECT_EQ(log.messages(LogLevel::Warning),
              std::vector<std::string>{"cancel fire failed for order " + id + ": printer offline"});
}

// The kitchen hears of a cancellation only from the request that made it: a completed order
// does not become cancelled by the status route, and a cancelled one is not cancelled again.
TEST(OrdersRoutes, TheKitchenCancellationFollowsOnlyARealCancellation) {
    struct Case {
        const char* from;
        int cancellations;
    };
    for (const Case& c : {Case{"confirmed", 1}, Case{"completed", 0}, Case{"cancelled", 0}}) {
        SCOPED_TRACE(c.from);
        OrdersServer s;
        // The order is created directly in the status under test, so it is at version 1 with no
        // earlier moves.
        const std::string id = s.create("d1", Json::array(), c.from);
        const Answer a = s.setStatus(id, "d1", 1, "cancelled");
        // An ignored move is answered with 200 like a written one, so the status code cannot tell
        // the two apart; the kitchen calls can.
        EXPECT_EQ(a.status, 200) << a.raw.body;
        EXPECT_EQ(static_cast<int>(s.kitchen->calls.size()), c.cancellations);
    }
}

// Patches one order seven times, each time with the version the previous patch produced. The cases
// show where a value may come from and how it is cleaned up before it is stored.
TEST(OrdersRoutes, FieldPatchesWriteTheirField) {
    OrdersServer s;
    s.seedTable("t-9", TableStatus::free, std::nullopt);
    const std::string id = s.create("d1");
    struct Case {
        const char* route;
        const char* query;
        std::optional<std::string> body;  // none: sent without a body
        const char* key;
        Json expected;
    };
    // The waiter id is trimmed. For the customer, a null in the body wins over the id in the query
    // and clears the field. An empty note is kept as "" and does not become null. 4.9 guests are
    // cut to 4.
    const Case cases[] = {
        {"table", "?tableId=t-9", std::nullopt, "tableId", "t-9"},
        {"waiter", "", R"({"waiterId":" w-2 "})", "waiterId", "w-2"},
        {"customer", "", R"({"customerId":"c-1","customerName":"Ali"})", "customerName", "Ali"},
        {"customer", "?customerId=c-2", R"({"customerId":null})", "customerId", nullptr},
        {"notes", "", R"({"note":""})", "note", ""},
        {"label", "", R"({"label":"VIP"})", "label", "VIP"},
        {"guests", "", R"({"guestCount":4.9})", "guestCount", 4},
    };
    // Follows the stored version through the loop, so the cases cannot be run with a fixed number.
    std::int64_t version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + c.query);
        // A new connection for each case, because the request without a body is written to the
        // socket by hand.
        HttpTestClient client(s.port);
        const std::string target = s.orders("/" + id + "/" + c.route + c.query);
        const std::string ifMatch = std::to_string(version);
        if (c.body) {
            client.send(HttpTestClient::format(
                "PATCH", target, {{"X-Device-Id", "d1"}, {"If-Match", ifMatch}}, *c.body));
        } else {
            // No Content-Length at all, as a terminal sends a request without a body.
            client.send(QByteArray::fromStdString("PATCH " + target +
                                                  " HTTP/1.1\r\nHost: t\r\nX-Device-Id: d1\r\n"
                                                  "If-Match: " +
                                                  ifMatch + "\r\n\r\n"));
        }
        const Answer a = OrdersServer::decode(client.read().value_or(RawResponse{}));
        // Fatal, since after one failed patch the running version would be wrong for all later
        // cases.
        ASSERT_EQ(a.status, 200) << a.raw.body;
        // The increment inside the macro is fine because EXPECT_EQ evaluates its arguments once.
        // Seven cases take the version from 1 to 8.
        EXPECT_EQ(a.json["version"], ++version);
        EXPECT_EQ(a.json["order"][c.key], c.expected);
    }
    // The table was set by the first case and must have survived the six patches of other fields.
    EXPECT_EQ(s.order(id)->tableId, "t-9");
}

// First come requests that are refused for their headers or body, then the same stale version on
// each of the eight patch routes.
TEST(OrdersRoutes, FieldPatchesRefuseWhatTheyCannotWrite) {
    OrdersServer s;
    const std::string id = s.create("d1");
    const Headers current = {{"X-Device-Id", "d1"}, {"If-Match", "1"}};
    struct Case {
        const char* route;
        Headers headers;
        const char* body;
        int status;
        const char* detail;
    };
    // The last case has an empty body and no If-Match and gets 412, while an empty body with the
    // header gets 400 "Empty body": the version header is checked first. The notes route reads
    // "notes" here and "note" in the test above.
    const Case cases[] = {
        {"notes", current, "", 400, "Empty body"},
        {"notes", current, "{}", 400, "notes field required"},
        {"notes", current, R"({"notes":7})", 400, "notes must be a string"},
        {"guests", current, R"({"guestCount":0})", 400,
         "guestCount must be a positive integer no greater than 500"},
        {"guests", current, "{}", 400, "guestCount must be a positive integer no greater than 500"},
        {"table", current, "{}", 400, "tableId query param or body field required"},
        {"waiter", current, R"({"waiterId":"  "})", 400,
         "employeeId query param or waiterId body field required"},
        {"label", {{"If-Match", "1"}}, "{}", 400, "X-Device-Id header required"},
        {"label", {{"X-Device-Id", "d1"}}, "", 412, "If-Match header is required for this write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body);
        const Answer a = s.call("PATCH", s.orders("/" + id + "/" + c.route), c.headers, c.body);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
    }
    // None of the nine refusals wrote anything, so the stale check below starts from version 1.
    EXPECT_EQ(s.version(id), 1);

    // A stale version on any of them: 412 with both versions.
    const Headers stale = {{"X-Device-Id", "d1"}, {"If-Match", "5"}};
    const std::pair<const char*, const char*> patches[] = {
        {"status", R"({"status":"preparing"})"}, {"items", R"({"items":[]})"},
        {"table", R"({"tableId":"t"})"},         {"waiter", R"({"waiterId":"w"})"},
        {"customer", R"({"customerId":"c"})"},   {"notes", R"({"notes":"n"})"},
        {"label", R"({"label":"l"})"},           {"guests", R"({"guestCount":2})"}};
    // Needed for the items route, which answers 423 to a device that does not hold the lock. The
    // other routes do not depend on it.
    ASSERT_EQ(s.lock(id, "d1").status, 200);
    for (const auto& [route, body] : patches) {
        SCOPED_TRACE(route);
        const Answer a = s.call("PATCH", s.orders("/" + id + "/" + route), stale, body);
        EXPECT_EQ(a.status, 412) << a.raw.body;
        EXPECT_EQ(a.json["expectedVersion"], 5);
        EXPECT_EQ(a.json["currentVersion"], 1);
    }
}

// Collects the refusals that come from the write path and checks the status, text and extra fields
// that clients can act on.
TEST(OrdersRoutes, RefusalsOfTheWritePathKeepTheirAnswers) {
    OrdersServer s;
    s.seedProduct("p-scarce", 1.0, true);
    s.seedUser("e-7", {});
    const std::string id = s.create("d1", Json::array({line("l1", 1)}));
    const std::string done = s.create("d1", Json::array(), "completed");
    // Locked with an employee so that the refusal below can name the person as well as the device.
    ASSERT_EQ(s.call("POST", s.orders("/" + id + "/lock"), {{"X-Device-Id", "d1"}},
                     R"({"employeeId":"e-7"})")
                  .status,
              200);
    // The version is correct for both orders, so only the lock stands in the way of d2.
    const Headers asD2 = {{"X-Device-Id", "d2"}, {"If-Match", "1"}};

    const Answer heldByOther =
        s.call("PATCH", s.orders("/" + id + "/items"), asD2, R"({"items":[]})");
    EXPECT_EQ(heldByOther.status, 423);
    EXPECT_EQ(heldByOther.detail(), "Order " + id + " is locked by another device");
    EXPECT_EQ(heldByOther.json["heldBy"], "d1");
    EXPECT_EQ(heldByOther.json["heldByEmployeeId"], "e-7");
    // The name is looked up from the seeded user; the lock request gave only the id.
    EXPECT_EQ(heldByOther.json["heldByEmployeeName"], "Name of e-7");

    // Nobody holds this order, yet the answer is still 423, with another text: an items edit needs
    // a lock of its own and not just the absence of a foreign one. The order is also completed, so
    // the lock is reported ahead of that.
    const Answer noLock = s.call("PATCH", s.orders("/" + done + "/items"), asD2, R"({"items":[]})");
    EXPECT_EQ(noLock.status, 423);
    EXPECT_EQ(noLock.detail(), "Order " + done + " requires an active lock for items edit");

    // Asks for 3 of a tracked product that has 1. Both amounts are given as decimals because stock
    // can be fractional.
    const Answer stock =
        s.call("POST", s.orders(), kDevice1, Json{{"items", {line("l9", 3, "p-scarce")}}}.dump());
    EXPECT_EQ(stock.status, 409);
    EXPECT_EQ(stock.json["code"], "stock_exceeded");
    EXPECT_EQ(stock.detail(),
              "Insufficient stock for product p-scarce: requested 3.0, available 1.0");

    // The version is right and this route needs no lock, so the completed status is the only
    // reason left to refuse.
    const Answer terminal = s.call("PATCH", s.orders("/" + done + "/label"),
                                   {{"X-Device-Id", "d1"}, {"If-Match", "1"}}, R"({"label":"x"})");
    EXPECT_EQ(terminal.status, 409);
    EXPECT_EQ(terminal.json["code"], "order_terminal");

    // The service's error for an unknown order keeps its text and becomes a 404.
    const Answer unknown = s.call("PATCH", s.orders("/nope/notes"),
                                  {{"X-Device-Id", "d1"}, {"If-Match", "1"}}, R"({"notes":"x"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.detail(), "Order nope not found");
}

// Seeds 120 orders whose fields follow from their index, so each expected total can be worked out
// by hand. The list comes newest first, and pages are counted from 0.
TEST(OrdersRoutes, ListPagesFiltersAndCounts) {
    OrdersServer s;
    // Far enough back that all orders lie in the past: the last one is 119 × 60 = 7140 seconds
    // after this base.
    const DateTime base = DateTime::now().addSeconds(-100000);
    s.run([base](db::Db& c) {
        // Inserted straight through the DAO, which lets the test choose the creation times,
        // devices and sessions.
        for (int i = 0; i < 120; ++i) {
            const Order o = makeOrder("o-" + std::to_string(i),
                                      i % 4 == 0 ? OrderStatus::completed : OrderStatus::confirmed,
                                      {}, [&](Order& order) {
                                          // Odd indexes belong to d1 and even ones to d2. As
                                          // completed orders are the multiples of 4, all 60 orders
                                          // of d1 are open and only 30 of d2's are.
                                          order.deviceId = i % 2 ? "d1" : "d2";
                                          // Multiples of 3 sit at t1. With d1 that leaves the odd
                                          // multiples, 3, 9 and so on up to 117, which makes 20.
                                          order.tableId = i % 3 ? std::nullopt
                                                                : std::optional<std::string>("t1");
                                          order.cashierSessionId = i < 10 ? "s1" : "s2";
                                          // One minute apart, so no two orders share a time and
                                          // the sequence of the list is fixed.
                                          order.createdAt = base.addSeconds(i * 60);
                                      });
            db::OrdersDao{}.insertNew(c, o);
        }
    });
    auto ids = [](const Answer& a) {
        std::vector<std::string> out;
        for (const Json& o : a.json["items"])
            out.push_back(o["id"]);
        return out;
    };
    // The creation time of o-110, used as the lower bound in one case and the upper bound in
    // another.
    const std::string from = base.addSeconds(110 * 60).toUtc().toIsoString();
    struct Case {
        std::string query;
        // Counts all matches and not just those on the page, so it stays 90 even for a page past
        // the end.
        std::int64_t total;
        // Only the beginning of the page is compared; an empty list leaves the content of the page
        // unchecked here.
        std::vector<std::string> first;  // the first ids of the page
    };
    // Without a status the completed orders are left out, giving 90 of 120. Page 1 at size 50
    // skips the 50 newest confirmed orders and starts at o-53. The lower time bound includes its
    // own moment: o-110 to o-119 less the completed 112 and 116 make 8. An unreadable "to" is
    // ignored, and the session id is trimmed.
    const Case cases[] = {
        {"?status=confirmed&page=3&size=50", 90, {}},
        {"?status=confirmed&page=1&size=50", 90, {"o-53", "o-51"}},
        {"?status=completed&size=2", 30, {"o-116", "o-112"}},
        {"", 90, {"o-119", "o-118"}},
        {"?active=true&deviceId=d1&size=1", 60, {"o-119"}},
        {"?deviceId=d2&size=1", 30, {"o-118"}},
        {"?tableId=t1&deviceId=d1&size=3", 20, {"o-117", "o-111", "o-105"}},
        {"?sessionId=%20s1%20&status=confirmed", 7, {"o-9", "o-7", "o-6"}},
        {"?from=" + from + "&to=garbage", 8, {"o-119", "o-118"}},
        {"?status=completed&to=" + from, 28, {"o-108"}},
        {"?page=0&size=1000", 90, {"o-119"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", s.orders(c.query));
        ASSERT_EQ(a.status, 200) << a.raw.body;
        EXPECT_EQ(a.json["total"], c.total);
        const std::vector<std::string> got = ids(a);
        // Fatal because the next line steps that many places from begin() and would run past the
        // end of a shorter page.
        ASSERT_GE(got.size(), c.first.size());
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + c.first.size()), c.first);
        // 90 matches fill pages 0 and 1, so page 3 is empty. It is still a valid answer and
        // reports the requested page and size.
        if (c.query.find("page=3") != std::string::npos) {
            EXPECT_EQ(a.json["items"], Json::array());
            EXPECT_EQ(a.json["page"], 3);
            EXPECT_EQ(a.json["pageSize"], 50);
        }
    }
    // A size above the limit is lowered to 200 instead of being refused.
    EXPECT_EQ(s.call("GET", s.orders("?size=1000")).json["pageSize"], 200);

    // An unknown status is an error, unlike the unreadable date above.
    const Answer unknown = s.call("GET", s.orders("?status=paid"));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.detail(), "Unknown status paid");
}

// Reads one order before and after the cloud marks are set, comparing it with the stored order and
// checking the key sequence of the answer.
TEST(OrdersRoutes, OneOrderWithItsVersionAndHistory) {
    OrdersServer s;
    const std::string id = s.create("d1");
    // Made by d2, so that the device in the history can be told from the d1 that created the
    // order.
    ASSERT_EQ(s.setStatus(id, "d2", 1, "preparing").status, 200);
    const Answer a = s.call("GET", s.orders("/" + id));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["version"], 2);
    EXPECT_EQ(a.json["order"]["status"], "preparing");
    // The creation and the move, oldest first.
    ASSERT_EQ(a.json["statusEvents"].size(), 2u);
    const Json& moved = a.json["statusEvents"][1];
    std::vector<std::string> keys;
    for (const auto& [key, value] : moved.items())
        keys.push_back(key);
    // A vector comparison, so the sequence of the keys is fixed along with their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "orderId", "fromStatus", "toStatus", "priority",
                                              "occurredAt", "cloudLsn", "deviceId", "employeeId"}));
    EXPECT_EQ(moved["fromStatus"], "confirmed");
    EXPECT_EQ(moved["toStatus"], "preparing");
    EXPECT_EQ(moved["deviceId"], "d2");
    // The creation event has no previous status and answers null for it.
    EXPECT_EQ(a.json["statusEvents"][0]["fromStatus"], nullptr);
    EXPECT_EQ(a.json["order"], s.order(id)->toJson());

    // Answered from its stored text, with the cloud's marks as their columns hold them.
    s.run([&](db::Db& c) { db::OrdersDao{}.markReconciled(c, id, 42, kOrderNoon); });
    // markReconciled changed the row after the order was written, so the answer has to show 42 and
    // the time from the columns, not what the order held when it was stored.
    const Answer marked = s.call("GET", s.orders("/" + id));
    ASSERT_EQ(marked.status, 200);
    EXPECT_EQ(marked.json["order"]["cloudLsn"], 42);
    EXPECT_TRUE(marked.json["order"]["reconciledAt"].is_string());
    EXPECT_EQ(marked.json["order"], s.order(id)->toJson());
    std::vector<std::string> answerKeys;
    for (const auto& [key, value] : marked.json.items())
        answerKeys.push_back(key);
    // Checks that the answer has these three keys, in this sequence, and nothing else.
    EXPECT_EQ(answerKeys, (std::vector<std::string>{"order", "version", "statusEvents"}));

    const Answer missing = s.call("GET", s.orders("/nope"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.detail(), "Order nope not found");
}

// Fires an order with a request that has no body, then tries an order that does not exist.
TEST(OrdersRoutes, FireHandsTheOrderToTheKitchen) {
    OrdersServer s;
    const std::string id = s.create("d1");
    HttpTestClient client(s.port);
    // Written by hand to leave out Content-Length: an absent body has to be accepted here.
    client.send(QByteArray::fromStdString("POST " + s.orders("/" + id + "/fire") +
                                          " HTTP/1.1\r\nHost: t\r\nX-Device-Id: d1\r\n\r\n"));
    const Answer a = OrdersServer::decode(client.read().value_or(RawResponse{}));
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.json["order"]["id"], id);
    // Firing does not write the order, so its version stays at 1.
    EXPECT_EQ(a.json["version"], 1);
    EXPECT_EQ(a.json["jobs"], 2);
    EXPECT_EQ(a.json["unbound"], Json::array({"p-x"}));
    EXPECT_EQ(a.json["fired"], Json::array({"l1"}));
    ASSERT_EQ(s.kitchen->calls.size(), 1u);
    // The kitchen gets the order and the device from the request. The employee is empty because no
    // body named one.
    EXPECT_EQ(s.kitchen->calls[0], (RecordingKitchenFire::Call{"fire", id, "d1", std::nullopt}));

    const Answer unknown = s.call("POST", s.orders("/nope/fire"), kDevice1, "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.detail(), "Order nope not found");
}

// Uses two servers: one with a kitchen, where the waiter is refused, and one built without a
// kitchen.
TEST(OrdersRoutes, FireRefusesOtherWaitersAndAnswers503WithoutAKitchen) {
    OrdersServer s;
    s.seedUser("e-2", {});
    const std::string id =
        s.call("POST", s.orders(), kDevice1, R"({"waiterId":"e-1"})").json["order"]["id"];
    // e-2 is not the order's waiter and has no permissions, so the request must stop before the
    // kitchen is called.
    const Answer foreign =
        s.call("POST", s.orders("/" + id + "/fire"), kDevice1, R"({"employeeId":" e-2 "})");
    EXPECT_EQ(foreign.status, 403) << foreign.raw.body;
    EXPECT_TRUE(s.kitchen->calls.empty());

    // The second argument turns the kitchen off for this server.
    OrdersServer bare(loopbackConfig(), false);
    const std::string other = bare.create("d1");
    const Answer none = bare.call("POST", bare.orders("/" + other + "/fire"), kDevice1, "{}");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.detail(), "Kitchen printing is not available");
    // Without a kitchen the cancellation is still written.
    EXPECT_EQ(bare.setStatus(other, "d1", 1, "cancelled").status, 200);
}

}  // namespace
}  // namespace kelmor::test
