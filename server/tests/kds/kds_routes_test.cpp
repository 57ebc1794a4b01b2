// The kitchen display routes on the real server over real sockets and a real database file:
// the board's selection, window and content, stop acknowledgements, item statuses with their
// events on a WebSocket client, bump, recall and bulk recall with their outbox keys.
#include "server/tests/kds/kds_server_fixture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Gives back a copy of the order with this id, or nullopt when the board leaves it out, so a test
// can check both that an order is shown and that it is hidden. The answer has to be a board:
// `orders` is read through a const Json, where a missing key is not a checked lookup. That is why
// most callers assert the status first.
std::optional<Json> orderOnBoard(const Answer& board, const std::string& id) {
    for (const Json& order : board.json["orders"])
        if (order["id"] == id) return order;
    return std::nullopt;
}

// Collects the statuses carried by the `order.updated` messages of one order, in the order the
// messages are returned. Comparing the whole vector therefore also catches a repeated or an extra
// event, and an empty vector means no such event was sent for that order. The bulk test calls this
// for two orders in turn, so a read must not use up the other order's messages.
std::vector<std::string> updatedStatuses(KdsServer& s, const std::string& orderId) {
    std::vector<std::string> out;
    for (const WsMessage& m : s.messagesOf("order.updated"))
        if ((*m.payload)["orderId"] == orderId) out.push_back((*m.payload)["status"]);
    return out;
}

TEST(KdsRoutes, BoardSelectsGroupsAndClampsItsWindow) {
    KdsServer s;
    // `%20` decodes to a space, so the list holds just blank entries. Such a list counts as no
    // selection and is refused, the same as an empty `groupId`.
    const Answer blank = s.kds("GET", "/orders", ",%20,");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.detail(), "groupId majburiy — KDS monitor kamida bitta guruh tanlashi kerak");
    EXPECT_EQ(s.call("GET", "/api/v1/kds/orders?groupId=a").status, 400);  // no X-Device-Id

    const Answer listed = s.kds("GET", "/orders", "a,b,a");
    ASSERT_EQ(listed.status, 200) << listed.raw.body;
    // The selection is echoed as it was sent, with the repeated `a` kept and the order unchanged.
    EXPECT_EQ(listed.json["selectedGroupIds"], Json::parse(R"(["a","b","a"])"));
    // Neither window parameter was sent, so 12 hours and 15 minutes are the defaults.
    EXPECT_EQ(listed.json["window"]["maxAgeHours"], 12);
    EXPECT_EQ(listed.json["window"]["stopTtlMinutes"], 15);

    struct Case {
        const char* maxAge;
        // A request can narrow the window below this limit but cannot widen it past it.
        int limit;  // the operator's configured limit
        int hours;
    };
    // Values below one hour rise to 1, and text that is no number falls back to the default 12.
    // The upper bound is the smaller of 72 and the configured limit: 500 under a limit of 168
    // gives 72, 48 under a limit of 24 gives 24, and 6 lies inside both and stays 6.
    for (const Case& c : {Case{"0", 168, 1}, Case{"-5", 168, 1}, Case{"x", 168, 12},
                          Case{"500", 168, 72}, Case{"48", 24, 24}, Case{"6", 24, 6}}) {
        SCOPED_TRACE(c.maxAge);
        ServerConfig config = loopbackConfig();
        config.kdsActiveMaxAgeHours = c.limit;
        // The limit is handed over when the server is built, so each case needs a server of its
        // own.
        KdsServer limited(config);
        const Answer a = limited.kds("GET", std::string("/orders?maxAgeHours=") + c.maxAge, "a");
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.json["window"]["maxAgeHours"], c.hours);
    }
    // The stop window has its own ceiling, separate from the hours: 1000 minutes are cut to 240.
    EXPECT_EQ(s.kds("GET", "/orders?stopTtlMinutes=1000", "a").json["window"]["stopTtlMinutes"],
              240);
}

TEST(KdsRoutes, BoardShowsFiredKitchenWorkOfTheSelectedGroups) {
    KdsServer s;
    s.bind("p-hot", "hot");
    s.bind("p-cold", "cold");
    // The ordered weight (1.0) and the fired weight (0.75) differ on purpose, so the amount
    // checked below tells which of the two the board shows.
    OrderItem weighed = firedLine("w", "p-hot", 1);
    weighed.weight = 1.0;
    weighed.firedWeight = 0.75;
    OrderItem ready = firedLine("r", "p-hot", 1);
    ready.itemStatus = "READY";
    ready.readyQuantity = 1;
    OrderItem cooking = firedLine("k", "p-hot", 1);
    // Stored in lower case to show that the board answers with the upper-case form, checked on
    // `done-cooking` below.
    cooking.itemStatus = "cooking";
    s.put(liveOrder("draft", OrderStatus::draft, {firedLine("d", "p-hot", 0)}));
    s.put(liveOrder("weighed", OrderStatus::confirmed, {weighed}));
    // `p-none` is bound to no group, so the second line has to drop out while the order itself
    // stays.
    s.put(liveOrder("counted", OrderStatus::preparing,
                    {firedLine("c", "p-hot", 2), firedLine("x", "p-none", 1)}));
    s.put(liveOrder("done-ready", OrderStatus::completed, {ready}));
    s.put(liveOrder("done-cooking", OrderStatus::completed, {cooking}));
    s.put(liveOrder("cold-only", OrderStatus::preparing, {firedLine("o", "p-cold", 1)}));
    // Thirteen hours old, one hour outside the default window of twelve; its line would otherwise
    // qualify.
    s.put(liveOrder("too-old", OrderStatus::preparing, {firedLine("t", "p-hot", 1)}, 13 * 3600));
    // One usable target and two unusable ones: 12.9 loses its fraction and becomes 12, while the
    // negative number and the number written as text both fall back to 20.
    runTask(s.profiles->writeSettings(Json{{"kitchenTargetMinutesDineIn", 12.9},
                                           {"kitchenTargetMinutesTakeaway", -1},
                                           {"kitchenTargetMinutesDelivery", "15"}}));

    const Answer board = s.kds("GET", "/orders", "hot");
    ASSERT_EQ(board.status, 200) << board.raw.body;
    EXPECT_EQ(board.json["targets"], Json::parse(R"({"dineIn":12,"takeaway":20,"delivery":20})"));
    // Each is absent for a different reason: nothing was fired, all work of a completed order is
    // ready, no line belongs to the selected group, or the order is older than the window.
    for (const char* absent : {"draft", "done-ready", "cold-only", "too-old"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(orderOnBoard(board, absent), std::nullopt);
    }

    const std::optional<Json> w = orderOnBoard(board, "weighed");
    ASSERT_TRUE(w);
    // The board has its own status words: a confirmed order reads `NEW`, and one in preparation
    // reads `IN_PROGRESS`.
    EXPECT_EQ((*w)["status"], "NEW");
    const Json& wItem = (*w)["items"][0];
    EXPECT_EQ(wItem["unit"], "kg");
    EXPECT_EQ(wItem["amount"], 0.75);
    EXPECT_EQ(wItem["firedWeight"], 0.75);
    EXPECT_EQ(wItem["routing"], "mine");

    const std::optional<Json> c = orderOnBoard(board, "counted");
    ASSERT_TRUE(c);
    ASSERT_EQ((*c)["items"].size(), 1u);  // the unbound line is no kitchen work
    const Json& cItem = (*c)["items"][0];
    EXPECT_EQ(cItem["unit"], "pcs");
    // Json compares 2 and 2.0 as equal, so the next check alone would let an integer through. This
    // one pins the type, which keeps `amount` a floating number for pieces as well as for
    // kilograms.
    EXPECT_TRUE(cItem["amount"].is_number_float());
    EXPECT_EQ(cItem["amount"], 2.0);
    EXPECT_EQ(cItem["firedWeight"], nullptr);
    EXPECT_EQ((*c)["version"], 1);
    EXPECT_EQ((*c)["status"], "IN_PROGRESS");
    // A lower bound, since time passes between storing the order and reading the board.
    EXPECT_GE((*c)["elapsedSeconds"].get<int>(), 59);

    const std::optional<Json> paid = orderOnBoard(board, "done-cooking");
    ASSERT_TRUE(paid);
    EXPECT_EQ((*paid)["paid"], true);
    EXPECT_EQ((*paid)["items"][0]["itemStatus"], "COOKING");
    // Newest created first among the active ones, the completed one after them.
    EXPECT_EQ(board.json["orders"].back()["id"], "done-cooking");
}

// The board skips most completed orders before reading them whole: what it skips must be what
// the board would not show.
TEST(KdsRoutes, CompletedOrderStaysWhileItsKitchenWorkIsUnfinished) {
    KdsServer s;
    s.bind("p-hot", "hot");
    // A null status leaves the line as `firedLine` made it, and a fired count of 0 makes a line
    // that has not been sent to the kitchen.
    auto line = [](const std::string& id, const char* status, std::int64_t fired = 1) {
        OrderItem item = firedLine(id, "p-hot", fired);
        if (status) item.itemStatus = status;
        return item;
    };
    // Its fired count is zero and just the fired weight is set. A check that looks at the count
    // alone would take this line for unfired and hide the order.
    OrderItem weighed = line("w", nullptr, 0);
    weighed.weight = 0.5;
    weighed.firedWeight = 0.5;
    OrderItem stale = line("s", "COOKING");
    // The line gets an age of 13 hours while its order is stored as 60 seconds old, so it is the
    // line's own age that puts it outside the 12-hour window.
    stale.createdAt = DateTime::now().addSeconds(-13 * 3600);
    struct Case {
        const char* id;
        std::vector<OrderItem> items;
        bool cancellation;  // a pending one of a hot product
        bool shown;
    };
    // Without a cancellation, an order is shown if it has a fired line that is unready and recent.
    // Statuses are compared trimmed and without regard to case, so ` ready ` counts as ready. A
    // pending cancellation brings back the orders whose line is unfired or stale, but not the one
    // whose line is ready.
    const Case cases[] = {
        {"all-ready", {line("a", "READY"), line("b", " ready ")}, false, false},
        {"one-cooking", {line("a", "READY"), line("b", "cooking")}, false, true},
        {"weighed-pending", {weighed}, false, true},
        {"unfired", {line("a", nullptr, 0)}, false, false},
        {"unfired-cancelled", {line("a", nullptr, 0)}, true, true},
        {"ready-cancelled", {line("a", "READY")}, true, false},
        {"stale-cooking", {stale}, false, false},
        {"stale-cancelled", {stale}, true, true},
    };
    for (const Case& c : cases) {
        s.put(liveOrder(c.id, OrderStatus::completed, c.items, 60));
        if (c.cancellation) {
            s.cancellation({.id = std::string("can-") + c.id,
                            .orderId = c.id,
                            .itemId = "gone",
                            .productId = "p-hot",
                            .productName = "Soup",
                            .quantity = 1});
        }
    }
    const Answer board = s.kds("GET", "/orders", "hot");
    ASSERT_EQ(board.status, 200) << board.raw.body;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::optional<Json> order = orderOnBoard(board, c.id);
        // Compares in both directions: an order that should be hidden fails the test when it
        // appears, just as a missing one does.
        EXPECT_EQ(order.has_value(), c.shown);
        if (order) {
            EXPECT_EQ((*order)["paid"], true);
        }
    }
}

TEST(KdsRoutes, CancelledOrderStopsEachBoardUntilThatDeviceAcknowledges) {
    KdsServer s;
    s.bind("p-hot", "hot");
    s.put(liveOrder("gone", OrderStatus::cancelled, {firedLine("g", "p-hot", 1)}, 60));

    // Read before the acknowledgement, so that its absence later can be put down to the
    // acknowledgement and not to an order that was never shown.
    const std::optional<Json> seen = orderOnBoard(s.kds("GET", "/orders", "hot", "kds-1"), "gone");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["stop"], true);
    EXPECT_EQ((*seen)["status"], "CANCELLED");

    // Sent without a device id. The acknowledgement is kept per device, so the route cannot record
    // one without knowing whose it is.
    EXPECT_EQ(s.call("PATCH", "/api/v1/kds/orders/gone/ack-stop").status, 400);
    EXPECT_EQ(s.kds("PATCH", "/orders/nope/ack-stop", "").detail(), "Order nope not found");
    const Answer ack = s.kds("PATCH", "/orders/gone/ack-stop", "", "kds-1");
    ASSERT_EQ(ack.status, 200) << ack.raw.body;
    EXPECT_EQ(ack.json["orderId"], "gone");

    // The same order is now gone for the device that acknowledged it and still stops the other
    // one.
    EXPECT_EQ(orderOnBoard(s.kds("GET", "/orders", "hot", "kds-1"), "gone"), std::nullopt);
    EXPECT_NE(orderOnBoard(s.kds("GET", "/orders", "hot", "kds-2"), "gone"), std::nullopt);
}

TEST(KdsRoutes, RemovedLineShowsOnTheBoardsOfItsProductsGroups) {
    KdsServer s;
    s.bind("p-hot", "hot");
    s.bind("p-cold", "cold");
    // The hot line was removed whole: no remaining item has its product.
    s.put(liveOrder("o1", OrderStatus::preparing, {firedLine("c", "p-cold", 1)}));
    s.cancellation({.id = "can-1",
                    .orderId = "o1",
                    .itemId = "h",
                    .productId = "p-hot",
                    .productName = "Soup",
                    .quantity = 2});

    // The order's one remaining line is cold, so the pending cancellation of `p-hot` is what puts
    // it on the hot board. The cold line comes along, marked `other`.
    const std::optional<Json> hot = orderOnBoard(s.kds("GET", "/orders", "hot"), "o1");
    ASSERT_TRUE(hot);
    ASSERT_EQ((*hot)["cancellations"].size(), 1u);
    EXPECT_EQ((*hot)["cancellations"][0]["productId"], "p-hot");
    EXPECT_EQ((*hot)["cancellations"][0]["amount"], 2.0);
    EXPECT_EQ((*hot)["items"][0]["routing"], "other");

    const Answer ack = s.kds("PATCH", "/cancellations/can-1/ack", "");
    ASSERT_EQ(ack.status, 200) << ack.raw.body;
    // Acknowledging twice is accepted and keeps the first time, so a monitor may repeat the
    // request without moving the stamp.
    const Answer again = s.kds("PATCH", "/cancellations/can-1/ack", "");
    EXPECT_EQ(again.json["acknowledgedAt"], ack.json["acknowledgedAt"]);
    EXPECT_EQ(s.messagesOf("order.itemsChanged").size(), 2u);
    EXPECT_EQ(s.kds("PATCH", "/cancellations/none/ack", "").status, 404);
    // With the cancellation acknowledged, nothing on the order belongs to the hot group any more
    // and it leaves that board.
    EXPECT_EQ(orderOnBoard(s.kds("GET", "/orders", "hot"), "o1"), std::nullopt);
}

TEST(KdsRoutes, ItemStatusFollowsTheKitchenRule) {
    KdsServer s;
    s.bind("p-hot", "hot");
    // A second unready line keeps the order's status out of the way.
    s.put(liveOrder("o1", OrderStatus::preparing,
                    {firedLine("i", "p-hot", 3), firedLine("j", "p-hot", 1)}));
    struct Case {
        const char* body;
        int readyQuantity;
        const char* itemStatus;
    };
    const std::string path = "/orders/o1/items/i/status";
    // The cases run in turn on one line of three fired pieces, each starting from the state the
    // last one left. One piece ready gives 1 of 3, and the line stays `COOKING`. `READY` without a
    // quantity means all 3. Going back to `COOKING` or `PENDING` resets the ready count to 0, and
    // the quantity sent along has no effect there, not even 5, which exceeds what was fired.
    for (const Case& c : {Case{R"({"status":"READY","quantity":1})", 1, "COOKING"},
                          Case{R"({"status":" ready "})", 3, "READY"},
                          Case{R"({"status":"COOKING","quantity":5})", 0, "COOKING"},
                          Case{R"({"status":"PENDING","quantity":null})", 0, "PENDING"}}) {
        SCOPED_TRACE(c.body);
        const Answer a = s.kds("PATCH", path, "", "kds-1", c.body);
        ASSERT_EQ(a.status, 200) << a.raw.body;
        EXPECT_EQ(a.json["item"]["readyQuantity"], c.readyQuantity);
        EXPECT_EQ(a.json["item"]["itemStatus"], c.itemStatus);
        // Read back from the database, so the answer and the stored line are held to the same
        // values.
        const OrderItem stored = s.stored("o1").items[0];
        EXPECT_EQ(stored.readyQuantity, c.readyQuantity);
        EXPECT_EQ(stored.itemStatus, c.itemStatus);
        EXPECT_EQ(a.json["order"]["status"], "IN_PROGRESS");
    }

    struct Refusal {
        std::string path;
        const char* body;
        int status;
        std::string detail;
    };
    // The quantity must be an integer in the JSON itself: 2.0 is refused although it is whole, and
    // 0 because it is not positive. A status that is not text is reported as missing, while
    // unknown text gets the list of allowed values.
    const Refusal refusals[] = {
        {path, R"({"status":"READY","quantity":2.0})", 400,
         "quantity musbat butun son bo'lishi kerak"},
        {path, R"({"status":"READY","quantity":0})", 400,
         "quantity musbat butun son bo'lishi kerak"},
        {path, R"({"status":5})", 400, "status field is required"},
        {path, R"({"status":"DONE"})", 400,
         "status faqat quyidagilardan biri: PENDING, COOKING, READY"},
        {"/orders/zz/items/i/status", R"({"status":"READY"})", 404, "Order zz not found"},
        {"/orders/o1/items/q/status", R"({"status":"READY"})", 404, "Item q not found in order o1"},
    };
    const Order before = s.stored("o1");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.body);
        const Answer a = s.kds("PATCH", r.path, "", "kds-1", r.body);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.detail(), r.detail);
    }
    // Comparing the whole order shows that none of the refusals wrote anything, even where the
    // order and the item exist.
    EXPECT_EQ(s.stored("o1"), before);
}

TEST(KdsRoutes, LastReadyItemMakesTheOrderReadyAndTerminalsHearItInOrder) {
    KdsServer s;
    s.bind("p-hot", "hot");
    // Line `a` is ready from the start, which makes `b` the last unready one and lets a single
    // request complete the order.
    OrderItem done = firedLine("a", "p-hot", 1);
    done.itemStatus = "READY";
    done.readyQuantity = 1;
    s.put(liveOrder("o1", OrderStatus::preparing, {done, firedLine("b", "p-hot", 2)}));

    WsTestClient terminal;
    ASSERT_TRUE(terminal.open(s.wsUrl("pos-1")));
    terminal.send(R"({"type":"subscribe","payload":{"types":["order.*"]},"requestId":"r"})");
    // Waits for the reply to the subscription before the change is made; otherwise the events
    // could be sent before the terminal is subscribed.
    ASSERT_TRUE(terminal.waitFor(1));
    // Drops that reply, so that the counts and positions below start with the events of the
    // change.
    terminal.frames().clear();

    const Answer a =
        s.kds("PATCH", "/orders/o1/items/b/status", "", "kds-1", R"({"status":"READY"})");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.json["order"]["status"], "READY");
    EXPECT_EQ(a.json["order"]["allFiredReady"], true);
    // One version for the line write, one for the status change.
    EXPECT_EQ(a.json["order"]["version"], 3);
    EXPECT_EQ(s.stored("o1").status, OrderStatus::ready);

    ASSERT_TRUE(terminal.waitFor(4));
    s.messages();
    std::vector<std::string> types;
    // Pings may arrive between the events at any moment and say nothing about their order, so they
    // are left out of the comparison.
    for (const std::string& type : terminal.types())
        if (type != "ping") types.push_back(type);
    EXPECT_EQ(types, (std::vector<std::string>{"order.itemsChanged", "order.itemStatusChanged",
                                               "order.statusChanged", "order.updated"}));
    const Json& status = terminal.frames()[1]["payload"];
    EXPECT_EQ(status["itemName"], "Dish b");
    EXPECT_EQ(status["allFiredReady"], true);
    // The request named no quantity, so both fired pieces of `b` became ready.
    EXPECT_EQ(status["readyQuantity"], 2);
    EXPECT_EQ(updatedStatuses(s, "o1"), std::vector<std::string>{"ready"});

    // Taking the line back to the stove recalls the order.
    const Answer back =
        s.kds("PATCH", "/orders/o1/items/b/status", "", "kds-1", R"({"status":"COOKING"})");
    EXPECT_EQ(back.json["order"]["status"], "IN_PROGRESS");
    EXPECT_EQ(s.stored("o1").status, OrderStatus::preparing);
}

TEST(KdsRoutes, BumpWithTwoGroupsWaitsForEveryGroup) {
    KdsServer s;
    s.bind("p-hot", "hot");
    s.bind("p-cold", "cold");
    s.put(liveOrder("o1", OrderStatus::preparing,
                    {firedLine("h", "p-hot", 1), firedLine("c", "p-cold", 2)}));

    // A bump readies the lines of the groups named in the request. The cold line stays `PENDING`,
    // and because of it the order stays in preparation.
    const Answer first = s.kds("PATCH", "/orders/o1/bump", "hot");
    ASSERT_EQ(first.status, 200) << first.raw.body;
    EXPECT_EQ(first.json["status"], "IN_PROGRESS");
    EXPECT_EQ(first.json["items"][0]["itemStatus"], "READY");
    EXPECT_EQ(first.json["items"][1]["itemStatus"], "PENDING");
    EXPECT_EQ(first.json["items"][1]["routing"], "other");
    EXPECT_EQ(s.stored("o1").status, OrderStatus::preparing);
    // The order's own status did not change, so no `order.updated` goes out; the changed line is
    // announced by `order.itemsChanged` alone.
    EXPECT_TRUE(updatedStatuses(s, "o1").empty());
    EXPECT_EQ(s.messagesOf("order.itemsChanged").size(), 1u);

    // This readies the last open line, so now the order itself turns ready and its single
    // `order.updated` follows.
    const Answer second = s.kds("PATCH", "/orders/o1/bump", "cold");
    ASSERT_EQ(second.status, 200) << second.raw.body;
    EXPECT_EQ(second.json["status"], "READY");
    EXPECT_EQ(second.json["allFiredReady"], true);
    EXPECT_EQ(s.stored("o1").status, OrderStatus::ready);
    EXPECT_EQ(updatedStatuses(s, "o1"), std::vector<std::string>{"ready"});

    s.put(liveOrder("gone", OrderStatus::cancelled, {firedLine("g", "p-hot", 1)}));
    s.put(liveOrder("draft", OrderStatus::draft, {}));
    struct Case {
        std::string path;
        std::string groups;
        int status;
        std::string detail;
    };
    // A cancelled order has no next status, and a draft has nothing to be recalled from. The last
    // case shows that a recall target is matched without trimming: ` ready` with its leading space
    // is refused, although the item status route accepts ` ready `.
    for (const Case& c :
         {Case{"/orders/gone/bump", "hot", 400, "Order cancelled dan keyingi status yo'q"},
          Case{"/orders/draft/recall", "hot", 400, "Recall mumkin emas"},
          Case{"/orders/zz/bump", "hot", 404, "Order zz not found"},
          Case{"/orders/o1/bump", "", 400,
               "groupId majburiy — KDS monitor kamida bitta guruh tanlashi kerak"},
          Case{"/orders/o1/recall?targetStatus=%20ready", "hot", 400,
               "targetStatus faqat quyidagilardan biri: confirmed, preparing, ready, cancelled"}}) {
        SCOPED_TRACE(c.path);
        const Answer a = s.kds("PATCH", c.path, c.groups);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.detail(), c.detail);
    }
    EXPECT_EQ(s.stored("gone").status, OrderStatus::cancelled);

    // No target is named, so the recall takes the ready order back to preparation.
    const Answer recalled = s.kds("PATCH", "/orders/o1/recall", "hot");
    EXPECT_EQ(recalled.json["status"], "IN_PROGRESS");
    EXPECT_EQ(s.stored("o1").status, OrderStatus::preparing);
}

TEST(KdsRoutes, BulkStatusGivesEachOrderItsOwnKey) {
    KdsServer s;
    s.bind("p-hot", "hot");
    s.put(liveOrder("a", OrderStatus::ready, {firedLine("x", "p-hot", 1)}));
    // This id is text made of a digit, while the request below sends it as a number.
    s.put(liveOrder("5", OrderStatus::ready, {firedLine("y", "p-hot", 1)}));
    s.put(liveOrder("done", OrderStatus::completed, {firedLine("z", "p-hot", 1)}));

    // The repeated `a` is handled once and the number 5 is read as the id `5`, so five entries
    // give four results, in the order in which they first appear. The target is accepted in upper
    // case.
    const Answer a = s.kds("PATCH", "/orders/bulk-status", "hot", "kds-1",
                           R"({"orderIds":["a","a",5,"zz","done"],"targetStatus":"CONFIRMED"})",
                           {{"Idempotency-Key", "K1"}});
    ASSERT_EQ(a.status, 200) << a.raw.body;
    const Json& results = a.json["results"];
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["orderId"], "a");
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_EQ(results[0]["order"]["status"], "NEW");
    EXPECT_EQ(results[1]["orderId"], "5");
    EXPECT_EQ(results[1]["ok"], true);
    // An unknown order fails in its own entry, with its own status code. The request as a whole
    // still answers 200 and the orders after it are still handled.
    EXPECT_EQ(results[2], Json::parse(R"({"orderId":"zz","ok":false,"statusCode":404,)"
                                      R"("error":"Order zz not found"})"));
    // A completed order cannot go back to confirmed: the terminals hear what it still is.
    EXPECT_EQ(results[3]["ok"], true);
    EXPECT_EQ(results[3]["order"]["status"], "COMPLETED");
    EXPECT_EQ(updatedStatuses(s, "done"), std::vector<std::string>{"completed"});
    EXPECT_EQ(updatedStatuses(s, "a"), std::vector<std::string>{"confirmed"});

    std::set<std::string> keys;
    for (const db::OutboxEntryRow& row : s.outboxOf("order_status"))
        keys.insert(row.entityId + "=" + row.idempotencyKey.value_or("none"));
    // Each key is the request's key joined with the order id, so `K1` becomes `K1:a` and `K1:5`,
    // and two orders of one request do not share a key. The unknown order and the completed one,
    // whose status did not change, leave no outbox entry.
    EXPECT_EQ(keys, (std::set<std::string>{"5=K1:5", "a=K1:a"}));

    Json many = Json::array();
    // 201 ids are one more than the limit. None of them exists, so the expected text also shows
    // that the count is checked before any order is looked up.
    for (int i = 0; i < 201; ++i)
        many.push_back("o" + std::to_string(i));
    struct Case {
        std::string body;
        std::string detail;
    };
    // These faults concern the request as a whole, so they are answered with 400 instead of a
    // result per order. A target of blanks counts as missing, while an unknown word gets the list
    // of allowed ones.
    for (const Case& c :
         {Case{Json{{"orderIds", many}, {"targetStatus", "ready"}}.dump(),
               "Bir so'rovda 200 tadan ortiq buyurtma bo'lishi mumkin emas"},
          Case{R"({"orderIds":[],"targetStatus":"ready"})",
               "orderIds bo'sh bo'lmagan ro'yxat bo'lishi kerak"},
          Case{R"({"orderIds":["a"],"targetStatus":"  "})", "targetStatus majburiy"},
          Case{R"({"orderIds":["a"],"targetStatus":"paid"})",
               "targetStatus faqat quyidagilardan biri: confirmed, preparing, ready, cancelled"}}) {
        SCOPED_TRACE(c.detail);
        const Answer refused = s.kds("PATCH", "/orders/bulk-status", "hot", "kds-1", c.body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.detail(), c.detail);
    }
}

TEST(KdsRoutes, GroupsAndProductCard) {
    KdsServer s;
    // Stored out of order, and the inactive group has the lowest `displayOrder`. The list is right
    // only if it is sorted by that field and leaves inactive groups out.
    s.putGroup({.id = "g2", .name = "Cold", .displayOrder = 2});
    s.putGroup({.id = "g1", .name = "Hot", .color = "#f00", .displayOrder = 1});
    s.putGroup({.id = "g0", .name = "Off", .displayOrder = 0, .active = false});
    const Answer groups = s.kds("GET", "/groups", "");
    ASSERT_EQ(groups.status, 200) << groups.raw.body;
    // A group without a colour still carries the key, as null, so every entry has the same shape.
    EXPECT_EQ(groups.json,
              Json::parse(R"([{"id":"g1","name":"Hot","color":"#f00","displayOrder":1},)"
                          R"({"id":"g2","name":"Cold","color":null,"displayOrder":2}])"));

    s.seedProduct("p1", std::nullopt, false);
    s.bind("p1", "g1");
    const Answer card = s.kds("GET", "/products/p1", "");
    ASSERT_EQ(card.status, 200) << card.raw.body;
    EXPECT_EQ(card.json["kdsGroupIds"], Json::parse(R"(["g1"])"));
    // A product without a recipe answers with an explicit null.
    EXPECT_EQ(card.json["recipe"], nullptr);
    EXPECT_EQ(s.kds("GET", "/products/none", "").detail(), "Product none not found");
}

}  // namespace
}  // namespace kelmor::test
