// The order returns route on the real server: stored returns with their outbox entry and
// restock, the full refund once every line came back, and the limits of what a return may take
// back.
#include "server/tests/orders/orders_server_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// A completed order of three lines: two pieces of a stocked product, one piece of an unstocked
// one and 1.5 kg of a stocked weighed product; paid 100.
struct ReturnsServer : OrdersServer {
    // The order made by the constructor; giveBack returns lines of this order only.
    std::string id;

    // The starting stock of 10 and 5 is what the tests count from, as creating the completed order
    // takes nothing off it. The lines add up to 80 but the payment is 100, and refunds are limited
    // by the payment: the tests refund up to 100 in total.
    ReturnsServer() {
        seedProduct("p-a", 10.0, true);
        seedProduct("p-b", std::nullopt, false);
        seedProduct("p-w", 5.0, true);
        Json items = Json::array();
        items.push_back(item("l1", "p-a", 2));
        items.push_back(item("l2", "p-b", 1));
        // A weighed line has quantity 1 and its real amount in weight, so a return of it is
        // limited by both numbers.
        Json weighed = item("l3", "p-w", 1);
        weighed["weight"] = 1.5;
        weighed["isWeighted"] = true;
        items.push_back(weighed);
        id = create("d1", items, "completed");
        seedPayment(id, 100.0);
    }
    // The line total follows from the quantity at a fixed price of 20, so two pieces make 40.
    static Json item(const std::string& id, const std::string& product, int quantity) {
        return Json{{"id", id},          {"productId", product}, {"productName", product},
                    {"unitPrice", 20.0}, {"quantity", quantity}, {"totalPrice", 20.0 * quantity}};
    }
    // An empty key sends no Idempotency-Key header at all. The device matters for retries, because
    // the idempotency stage keeps keys apart by device.
    Answer giveBack(const Json& body, const std::string& key, const std::string& device = "d1") {
        Headers headers = {{"X-Device-Id", device}};
        if (!key.empty()) headers.emplace_back("Idempotency-Key", key);
        return call("POST", orders("/" + id + "/returns"), headers, body.dump());
    }
};

// Each inner group of key and value pairs becomes one object of the array. A bare value such as 1
// stays as it is, which lets a test send a line that is no object.
Json lines(std::initializer_list<Json> list) {
    return Json{{"lines", Json(list)}};
}

// A body of a few hundred kilobytes of brackets, under the size limit, once ended the process
// while the route handed it on; it is refused before anything reads it.
TEST(OrderReturnsRoute, ADeeplyNestedBodyIsRefusedAndTheServerGoesOn) {
    ReturnsServer s;
    // The brackets balance, so the text is well-formed JSON of 200,006 bytes and only its depth
    // can be the ground for refusal.
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    const Answer a = s.call("POST", OrdersServer::orders("/" + s.id + "/returns"),
                            {{"X-Device-Id", "d1"}, {"Idempotency-Key", "deep-1"}}, deep);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.detail(), "Malformed JSON: nesting too deep");
    EXPECT_TRUE(s.returnsOf(s.id).empty());
    EXPECT_EQ(s.call("GET", "/health").status, 200);
}

TEST(OrderReturnsRoute, TwoPartialReturnsCancelTheOrderAsAFullRefund) {
    ReturnsServer s;
    // The body is valid, so the missing key alone is the reason. The same two pieces of l1 are
    // returned below, which shows that this attempt used none of them up.
    const Answer noKey = s.giveBack(lines({{{"orderItemId", "l1"}, {"quantity", 2}}}), "");
    EXPECT_EQ(noKey.status, 400);
    EXPECT_EQ(noKey.detail(), "Idempotency-Key sarlavhasi majburiy");

    // The spaces around the item id and the reason are trimmed: the line still matches l1 and the
    // reason comes back as "cold".
    Json first = lines({{{"orderItemId", " l1 "}, {"quantity", 2}}});
    first["cardRefund"] = 40;
    first["refundAmount"] = 40;
    first["reason"] = "  cold  ";
    const Answer a = s.giveBack(first, "r-1");
    ASSERT_EQ(a.status, 201) << a.raw.body;
    std::vector<std::string> keys;
    for (const auto& [key, value] : a.json.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "orderId", "reason", "returnedBy", "restock",
                                        "refundAmount", "cashRefund", "cardRefund",
                                        "cashierSessionId", "lines", "createdAt", "syncedAt"}));
    EXPECT_EQ(a.json["reason"], "cold");
    // The stored line holds the trimmed id, the quantity as a floating-point number and the
    // productId, which the request did not send and which comes from the order's own line.
    EXPECT_EQ(a.json["lines"],
              (Json::array({{{"orderItemId", "l1"}, {"quantity", 2.0}, {"productId", "p-a"}}})));
    // l2 and l3 are still sold, so the order stays completed, while the two pieces go back to
    // stock at once: 10 + 2 = 12.
    EXPECT_EQ(s.order(s.id)->status, OrderStatus::completed);
    EXPECT_EQ(s.stockOf("p-a"), 12.0);

    // These two lines are all that is left after the first return, so this one empties the order
    // and cancels it. Neither line states a weight, and p-w still rises by the 1.5 kg sold.
    const Answer b = s.giveBack(
        lines({{{"orderItemId", "l2"}, {"quantity", 1}}, {{"orderItemId", "l3"}, {"quantity", 1}}}),
        "r-2");
    ASSERT_EQ(b.status, 201) << b.raw.body;
    EXPECT_EQ(s.order(s.id)->status, OrderStatus::cancelled);
    EXPECT_EQ(s.stockOf("p-w"), 6.5);  // the whole weight of a line returned without one
    EXPECT_EQ(s.statusEvents(s.id).back().toStatus, "cancelled");

    // The cancellation that comes with a full return adds no order_status entry of its own; the
    // outbox holds the two returns and nothing about the status.
    EXPECT_TRUE(s.outboxOf("order_status").empty());
    const std::vector<db::OutboxEntryRow> returns = s.outboxOf("order_return");
    ASSERT_EQ(returns.size(), 2u);
    // An entry is filed under the order's id, not the return's, and names the same order as the
    // one it depends on. The id of the return is found in the payload.
    for (const db::OutboxEntryRow& entry : returns) {
        EXPECT_EQ(entry.entityId, s.id);
        EXPECT_EQ(entry.operation, "create");
        EXPECT_EQ(entry.dependencyType, "order");
        EXPECT_EQ(entry.dependencyId, s.id);
    }
    // The entry carries the key the client sent with the request.
    EXPECT_EQ(returns[0].idempotencyKey, "r-1");
    const Json payload = payloadOf(returns[0]);
    keys.clear();
    for (const auto& [key, value] : payload.items())
        keys.push_back(key);
    // Against the answer above, the payload lacks orderId, refundAmount, createdAt and syncedAt.
    // The order is known from the entry's entityId.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "reason", "returnedBy", "restock", "cashierSessionId",
                                        "cashRefund", "cardRefund", "lines"}));
    EXPECT_EQ(payload["id"], a.json["id"]);
    EXPECT_EQ(payload["cardRefund"], 40.0);
}

// The return that empties the order and the order's cancellation stand or fall together: a
// return is never stored beside an order that still looks sold.
TEST(OrderReturnsRoute, TheLastReturnAndTheCancellationAreOneWrite) {
    ReturnsServer s;
    ASSERT_EQ(s.giveBack(lines({{{"orderItemId", "l1"}, {"quantity", 2}}}), "r-1").status, 201);
    // The trigger makes the insert of a status event fail, which the return hits when it cancels
    // the order. It is created after the order and the first return are stored, so it can disturb
    // only the second one.
    s.run([](db::Db& c) {
        c.executeScript("CREATE TRIGGER fail_event BEFORE INSERT ON order_status_events "
                        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    });
    const Json rest =
        lines({{{"orderItemId", "l2"}, {"quantity", 1}}, {{"orderItemId", "l3"}, {"quantity", 1}}});
    // Everything the failed request did is undone: the one return and the one outbox entry are
    // those of r-1, and p-w is at 5.0 instead of 6.5.
    const Answer failed = s.giveBack(rest, "r-2");
    EXPECT_EQ(failed.status, 500) << failed.raw.body;
    EXPECT_EQ(s.order(s.id)->status, OrderStatus::completed);
    EXPECT_EQ(s.returnsOf(s.id).size(), 1u);
    EXPECT_EQ(s.outboxOf("order_return").size(), 1u);
    EXPECT_EQ(s.stockOf("p-w"), 5.0);

    s.run([](db::Db& c) { c.executeScript("DROP TRIGGER fail_event;"); });
    // The same key is sent again on purpose. The 500 must not be kept as the answer for r-2, or
    // the client could never complete this return by retrying.
    const Answer retried = s.giveBack(rest, "r-2");
    EXPECT_EQ(retried.status, 201) << retried.raw.body;
    EXPECT_EQ(s.order(s.id)->status, OrderStatus::cancelled);
    EXPECT_EQ(s.outboxOf("order_return").size(), 2u);
}

TEST(OrderReturnsRoute, OnlyACompletedOrderCanBeReturned) {
    OrdersServer s;
    const std::string waiting = s.create("d1", Json::array(), "paymentWaiting");
    // An empty list of lines would be a 400 on a completed order, so the 409 shows that the status
    // is checked before the lines. The unknown order below likewise gets its 404 despite a body
    // without lines.
    const Answer a = s.call("POST", s.orders("/" + waiting + "/returns"),
                            {{"Idempotency-Key", "k"}}, R"({"lines":[]})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.detail(), "Faqat yakunlangan buyurtmani qaytarib bo'ladi (holat: paymentWaiting)");
    const Answer unknown =
        s.call("POST", s.orders("/nope/returns"), {{"Idempotency-Key", "k2"}}, "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.detail(), "Order nope not found");
}

// Every refusal is decided before anything is written: no return, no outbox entry, no stock.
TEST(OrderReturnsRoute, RefusedReturnsWriteNothing) {
    ReturnsServer s;
    s.seedOpenSession("s-open", "d1");
    // A closed session beside the open one lets the cases tell an unknown session (404) from one
    // that no longer takes cash (409).
    const Shift closed{.id = "s-closed",
                       .shiftNumber = "S-2",
                       .userId = "u",
                       .userName = "U",
                       .startTime = kOrderNoon,
                       .status = ShiftStatus::closed,
                       .deviceId = "d1",
                       .createdAt = kOrderNoon,
                       .updatedAt = kOrderNoon};
    s.run([closed](db::Db& c) { db::ShiftsDao{}.upsert(c, closed); });
    // This return sets the limits for the cases below: one piece of l1 is left, and 100 - 60 = 40
    // of the money.
    Json earlier = lines({{{"orderItemId", "l1"}, {"quantity", 1}}});
    earlier["cardRefund"] = 60;
    ASSERT_EQ(s.giveBack(earlier, "first").status, 201);

    // The body is taken by value, so the shared oneL2 stays unchanged and calls can be nested to
    // set several fields.
    auto with = [](Json body, const char* key, Json value) {
        body[key] = std::move(value);
        return body;
    };
    const Json oneL2 = lines({{{"orderItemId", "l2"}, {"quantity", 1}}});
    struct Case {
        const char* name;
        Json body;
        int status;
        std::string detail;
    };
    // The limits count what went before: two of l1 exceed the one left, and l2 listed twice asks
    // for 1 + 1 of the one sold, so lines of one request are added up. A card refund of 40.01
    // exceeds the remaining 40, and refundAmount is held to the same limit even with no cash or
    // card part given. Cash needs its session named in the request; that s-open is open does not
    // help.
    const Case cases[] = {
        {"no lines", Json::object(), 400, "lines bo'sh bo'lmasin"},
        {"empty lines", lines({}), 400, "lines bo'sh bo'lmasin"},
        {"a line that is no object", lines({1}), 400, "lines: noto'g'ri qator"},
        {"no item id", lines({{{"quantity", 1}}}), 400, "lines: orderItemId majburiy"},
        {"no quantity", lines({{{"orderItemId", "l2"}}}), 400, "lines: quantity > 0 bo'lsin"},
        {"zero weight", lines({{{"orderItemId", "l3"}, {"quantity", 1}, {"weight", 0}}}), 400,
         "lines: weight > 0 bo'lsin"},
        {"an item the order lacks", lines({{{"orderItemId", "l9"}, {"quantity", 1}}}), 400,
         "lines: buyurtmada bunday qator yo'q (l9)"},
        {"more than is left", lines({{{"orderItemId", "l1"}, {"quantity", 2}}}), 400,
         "lines: qaytariladigan miqdor sotilganidan oshmasin (l1)"},
        {"twice in one request",
         lines(
             {{{"orderItemId", "l2"}, {"quantity", 1}}, {{"orderItemId", "l2"}, {"quantity", 1}}}),
         400, "lines: qaytariladigan miqdor sotilganidan oshmasin (l2)"},
        {"more weight than sold",
         lines({{{"orderItemId", "l3"}, {"quantity", 1}, {"weight", 1.6}}}), 400,
         "lines: qaytariladigan miqdor sotilganidan oshmasin (l3)"},
        {"a negative refund", with(oneL2, "cashRefund", -1), 400,
         "cashRefund/cardRefund manfiy bo'lmasin"},
        {"cash without a session", with(oneL2, "cashRefund", 5), 400,
         "Naqd qaytarish uchun ochiq smena kerak"},
        {"cash into an unknown session",
         with(with(oneL2, "cashRefund", 5), "cashierSessionId", "s-x"), 404, "Smena s-x topilmadi"},
        {"cash into a closed session",
         with(with(oneL2, "cashRefund", 5), "cashierSessionId", "s-closed"), 409,
         "Yopilgan smenaga naqd qaytarish yozib bo'lmaydi"},
        {"more money than was paid", with(oneL2, "cardRefund", 40.01), 400,
         "Qaytariladigan summa to'langan summadan oshmasin (to'langan: 100.0, avval qaytarilgan: "
         "60.0)"},
        {"a stated refund above what was paid", with(oneL2, "refundAmount", 41), 400,
         "Qaytariladigan summa to'langan summadan oshmasin (to'langan: 100.0, avval qaytarilgan: "
         "60.0)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a key of its own; with a shared one, the idempotency stage could answer a
        // later case with an earlier result.
        const Answer a = s.giveBack(c.body, "k-" + std::to_string(++n));
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
    }
    // The one return, the one outbox entry and the stock of 10 + 1 = 11 all come from the earlier
    // return, none from the refused ones.
    EXPECT_EQ(s.returnsOf(s.id).size(), 1u);
    EXPECT_EQ(s.outboxOf("order_return").size(), 1u);
    EXPECT_EQ(s.stockOf("p-a"), 11.0);
    EXPECT_EQ(s.stockOf("p-w"), 5.0);

    // What is left can still be taken back, the money to the last tiyin.
    Json rest = lines({{{"orderItemId", "l1"}, {"quantity", 1}},
                       {{"orderItemId", "l2"}, {"quantity", 1}},
                       {{"orderItemId", "l3"}, {"quantity", 1}, {"weight", 1.5}}});
    // 30 in cash and 10 by card are exactly the 40 still refundable, and the weight of 1.5 is all
    // that was sold: a value equal to the limit is accepted. The refused attempts above have used
    // up nothing.
    rest["cashRefund"] = 30.0;
    rest["cardRefund"] = 10.0;
    rest["cashierSessionId"] = "s-open";
    const Answer last = s.giveBack(rest, "last");
    EXPECT_EQ(last.status, 201) << last.raw.body;
    EXPECT_EQ(s.order(s.id)->status, OrderStatus::cancelled);
}

TEST(OrderReturnsRoute, RestockFollowsOnlyAnExplicitFalse) {
    // The stock expected for p-a after one piece came back: 10 when it is not restocked, 11 when
    // it is.
    struct Case {
        Json restock;
        double stock;
    };
    for (const Case& c : {Case{false, 10.0}, Case{"no", 11.0}, Case{nullptr, 11.0}}) {
        SCOPED_TRACE(c.restock.dump());
        // A new server for each case starts the stock at 10 again and leaves the order unreturned.
        ReturnsServer s;
        Json body = lines({{{"orderItemId", "l1"}, {"quantity", 1}}});
        body["restock"] = c.restock;
        const Answer a = s.giveBack(body, "k");
        ASSERT_EQ(a.status, 201) << a.raw.body;
        // The answer gives the decision as a boolean, not the value sent: "no" and null both come
        // back as true.
        EXPECT_EQ(a.json["restock"], c.stock > 10.0);
        EXPECT_EQ(s.stockOf("p-a"), c.stock);
    }
}

// A retry the idempotency stage does not answer (another device's scope) gets the stored return
// from the route, even after the order was cancelled by it.
TEST(OrderReturnsRoute, ARetryWithTheSameKeyGetsTheStoredReturn) {
    ReturnsServer s;
    const Json all = lines({{{"orderItemId", "l1"}, {"quantity", 2}},
                            {{"orderItemId", "l2"}, {"quantity", 1}},
                            {{"orderItemId", "l3"}, {"quantity", 1}}});
    const Answer first = s.giveBack(all, "k-1");
    ASSERT_EQ(first.status, 201);
    ASSERT_EQ(s.order(s.id)->status, OrderStatus::cancelled);

    // The same device and key are answered by the idempotency stage, which repeats the first
    // answer with its status 201 and marks it with the header.
    const Answer sameScope = s.giveBack(all, "k-1");
    EXPECT_EQ(sameScope.status, 201);
    EXPECT_EQ(sameScope.raw.header("X-Idempotent-Replay"), "true");
    // The empty body would be refused for its lines and the order is already cancelled, so a 200
    // with the stored return shows that the route looks the key up before it checks either.
    const Answer otherDevice = s.giveBack(Json::object(), "k-1", "d2");
    EXPECT_EQ(otherDevice.status, 200) << otherDevice.raw.body;
    EXPECT_EQ(otherDevice.json, first.json);
    // Neither retry stored a second return or queued one.
    EXPECT_EQ(s.returnsOf(s.id).size(), 1u);
    EXPECT_EQ(s.outboxOf("order_return").size(), 1u);
}

TEST(OrderReturnsRoute, ReturnIdsAreNotReused) {
    ReturnsServer s;
    Json body = lines({{{"orderItemId", "l1"}, {"quantity", 1}}});
    body["id"] = "ret-1";
    ASSERT_EQ(s.giveBack(body, "k-1").status, 201);
    // The new key gets past the idempotency stage and one piece of l1 is still left to return, so
    // the id alone identifies this as the same return. It answers 200 instead of 201, and the
    // stock stays at 11, not 12.
    const Answer again = s.giveBack(body, "k-2");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json["id"], "ret-1");
    EXPECT_EQ(s.stockOf("p-a"), 11.0);
    EXPECT_EQ(s.outboxOf("order_return").size(), 1u);

    OrdersServer& server = s;
    const std::string other =
        server.create("d1", Json::array({ReturnsServer::item("x", "p-b", 1)}), "completed");
    // The same return id on a different order is a conflict, not a retry. The other order has no
    // line l1 either, so the 409 in place of a 400 shows that the id is checked before the lines.
    const Answer clash = server.call("POST", server.orders("/" + other + "/returns"),
                                     {{"Idempotency-Key", "k-3"}}, body.dump());
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.detail(), "Return ret-1 already exists");
}

TEST(OrderReturnsRoute, AWaiterReturnsOnlyTheirOwnOrders) {
    OrdersServer s;
    s.seedUser("e-2", {});
    // The order is posted directly because it needs a waiterId, which makes e-1 its waiter.
    const Answer created = s.call("POST", s.orders(), {{"X-Device-Id", "d1"}},
                                  Json{{"status", "completed"},
                                       {"waiterId", "e-1"},
                                       {"items", {ReturnsServer::item("l1", "p", 1)}}}
                                      .dump());
    const std::string id = created.json["order"]["id"];
    Json body = lines({{{"orderItemId", "l1"}, {"quantity", 1}}});
    // The person returning is taken from this field. The order is completed, the line exists and a
    // key is sent, so what is left to refuse is that e-2 is not the waiter of the order.
    body["returnedBy"] = "e-2";
    const Answer a =
        s.call("POST", s.orders("/" + id + "/returns"), {{"Idempotency-Key", "k"}}, body.dump());
    EXPECT_EQ(a.status, 403) << a.raw.body;
    EXPECT_TRUE(s.returnsOf(id).empty());
}

}  // namespace
}  // namespace kelmor::test
