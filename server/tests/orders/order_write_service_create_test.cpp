/*
 * Drives the create path of OrderWriteService and checks what a create leaves behind: the stored
 * order, its status event, the outbox entry, the bus message and the log line. The tests cover day
 * numbering, the choice of cashier session, the exact stored text, the joining of overlapping
 * creates without items, and the stock check. Table-driven tests build a new harness per case,
 * because numbers, sessions and products left by one case would change the next. The joining tests
 * start both creates before awaiting either, since creates that do not overlap are not joined.
 */
#include "core/utils/json_text.h"
#include "local_db/src/dao/state_error.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/tests/orders/order_write_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::test {
namespace {

TEST(OrderWriteService, NumbersTheDaysOrdersFromWhatTheDayAlreadyHolds) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;  // numbers of orders created earlier that day
        const char* expected;
    };
    // The next number is the day's highest numeric one plus one, padded to three digits: 7 and 12
    // give 013. Padding is a minimum width, so 999 is followed by 1000. A-5 is skipped as a whole
    // and not read as 5.
    const std::vector<Case> cases = {
        {"first order of the day", {}, "001"},
        {"counter starts after the day's highest number", {"7", "12"}, "013"},
        {"non-numeric numbers count as nothing", {"A-5"}, "001"},
        {"the thousandth order", {"999"}, "1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        int n = 0;
        // The earlier orders are seeded an hour before the clock's noon, so they belong to the
        // same day, and n keeps their ids apart.
        for (const std::string& number : c.existing) {
            h.seedOrder(
                makeOrder("old-" + std::to_string(++n), OrderStatus::completed, {}, [&](Order& o) {
                    o.orderNumber = number;
                    o.createdAt = kOrderNoon.addSeconds(-3600);
                }));
        }
        const auto created =
            runTask(h.service.create(makeOrder("o-new", OrderStatus::draft), "dev-1"));
        EXPECT_EQ(created.order.orderNumber, c.expected);
        EXPECT_EQ(h.order("o-new")->orderNumber, c.expected);
    }
}

TEST(OrderWriteService, CounterContinuesAndIgnoresOrdersThatBringTheirOwnNumber) {
    OrderWriteHarness h;
    const auto first = runTask(h.service.create(makeOrder("a", OrderStatus::draft), "dev-1"));
    // T-77 is kept as given and uses up no counter value, so the third order gets 002, not 003.
    // The three creates come from different devices, which shows that they share one counter.
    const auto own = runTask(h.service.create(
        makeOrder("b", OrderStatus::draft, {}, [](Order& o) { o.orderNumber = "T-77"; }), "dev-2"));
    const auto third = runTask(h.service.create(makeOrder("c", OrderStatus::draft), "dev-3"));
    EXPECT_EQ(first.order.orderNumber, "001");
    EXPECT_EQ(own.order.orderNumber, "T-77");
    EXPECT_EQ(third.order.orderNumber, "002");
}

TEST(OrderWriteService, FailedCreateTakesNoNumberAndWritesNothing) {
    OrderWriteHarness h;
    // This first create takes 001 and, being confirmed, puts one entry in the outbox; the failed
    // create must leave both as they are.
    runTask(h.service.create(makeOrder("taken", OrderStatus::confirmed), "dev-1"));
    const auto outboxBefore = h.outbox().size();
    try {
        runTask(h.service.create(makeOrder("taken", OrderStatus::confirmed), "dev-2"));
        // FAIL returns from the test at once, so the checks after the handler run just when the
        // create was refused.
        FAIL() << "a second order with a stored id was accepted";
    } catch (const db::StateError& e) {
        EXPECT_STREQ(e.what(), "Order taken already exists");
    }
    EXPECT_EQ(h.outbox().size(), outboxBefore);
    // The one event belongs to the first create; a second would mean that the refused create left
    // its own behind.
    EXPECT_EQ(h.statusEvents("taken").size(), 1u);
    const auto next = runTask(h.service.create(makeOrder("next", OrderStatus::draft), "dev-1"));
    // The refused create must not use up a number: 001 is stored, so the next order gets 002,
    // while a lost number would show as 003.
    EXPECT_EQ(next.order.orderNumber, "002");
}

TEST(OrderWriteService, ConfirmedCreateLogsOneEventAndQueuesTheOrderBehindTheOpenSession) {
    OrderWriteHarness h;
    // The creating device has its own open session, which wins over the one named by the terminal.
    // The session on dev-9 must not be picked either.
    h.seedOpenSession("s-open", "dev-1");
    h.seedOpenSession("s-other-device", "dev-9");
    const auto created = runTask(
        h.service.create(makeOrder("o1", OrderStatus::confirmed, {orderLine("l1", 2)}), "dev-1",
                         {.employeeId = "emp-1",
                          .cashierSessionId = "s-named-by-terminal",
                          .idempotencyKey = "idem-1"}));

    EXPECT_EQ(created.version, 1);
    EXPECT_EQ(created.order.cashierSessionId, "s-open");
    EXPECT_EQ(h.version("o1"), 1);

    const auto events = h.statusEvents("o1");
    ASSERT_EQ(events.size(), 1u);
    // A create has no earlier status, so the event's fromStatus is unset.
    EXPECT_EQ(events[0].fromStatus, std::nullopt);
    EXPECT_EQ(events[0].toStatus, "confirmed");
    EXPECT_EQ(events[0].priority, 1);
    EXPECT_EQ(events[0].deviceId, "dev-1");
    EXPECT_EQ(events[0].employeeId, "emp-1");
    EXPECT_EQ(events[0].cloudLsn, std::nullopt);

    const auto outbox = h.outbox();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].entityType, "order");
    EXPECT_EQ(outbox[0].operation, "create");
    EXPECT_EQ(outbox[0].entityId, "o1");
    EXPECT_EQ(outbox[0].idempotencyKey, "idem-1");
    // The entry names the session it depends on, so the order is queued behind the opening of
    // s-open.
    EXPECT_EQ(outbox[0].dependencyType, "session_open");
    EXPECT_EQ(outbox[0].dependencyId, "s-open");
    // The queued payload is the order's JSON with employeeId added. The order's own JSON does not
    // carry that key, so assigning it appends it at the end.
    OrderedJson expected = created.order.toJson();
    expected["employeeId"] = "emp-1";
    EXPECT_EQ(payloadOf(outbox[0]), expected);
    // The very text the order's stored JSON with the key added encodes to, not just its value.
    EXPECT_EQ(outbox[0].payload, encodeJson(expected));

    // The bus message carries the plain order JSON, without employeeId, next to the version and
    // the device that made the order.
    const auto announced = h.messagesOf("order.created");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(
        *announced[0].payload,
        (OrderedJson{{"order", created.order.toJson()}, {"version", 1}, {"deviceId", "dev-1"}}));
    ASSERT_EQ(h.logsAt(LogLevel::Info).size(), 1u);
    EXPECT_EQ(h.logsAt(LogLevel::Info)[0].message,
              "order create enqueued order|o1 (status=confirmed, employee=emp-1, session=s-open)");
}

// The order's text is made before its transaction and completed in it: whatever the terminal
// put in its values, the stored and queued text is exactly the created order's own encoding.
TEST(OrderWriteService, StoredTextIsTheCreatedOrdersEncodingWhateverItsValuesHold) {
    // A value with the control character U+0001 on both sides, as a terminal could send it. The
    // hex escape ends after 01 because the letter o is not a hex digit.
    const std::string lookalike = "\x01orderNumber\x01";
    const std::string quoted = "\"orderNumber\":\"\\u0001orderNumber\\u0001\"";
    struct Case {
        const char* name;
        std::function<void(Order&)> edit;
        // Serves as input and as expected result: no session is open in this test, so the order
        // keeps what it was given, or has none.
        std::optional<std::string> sessionGiven;
    };
    const std::vector<Case> cases = {
        {"number and session decided by the server", [](Order&) {}, std::nullopt},
        {"a number that looks like the placeholder", [&](Order& o) { o.orderNumber = lookalike; },
         std::nullopt},
        {"a note holding the placeholder's text", [&](Order& o) { o.note = quoted + lookalike; },
         std::nullopt},
        {"a line named like the placeholder",
         [&](Order& o) { o.items[0].productName = lookalike + quoted; }, std::nullopt},
        {"a session given by a device without one", [](Order&) {}, lookalike},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        Order order = makeOrder("o1", OrderStatus::confirmed, {orderLine("l1", 1)});
        c.edit(order);
        const auto created =
            runTask(h.service.create(std::move(order), "dev-1",
                                     {.employeeId = "emp-1", .cashierSessionId = c.sessionGiven}));
        EXPECT_EQ(created.order.cashierSessionId, c.sessionGiven);
        OrderedJson expected = created.order.toJson();
        expected["employeeId"] = "emp-1";
        const auto outbox = h.outbox();
        ASSERT_EQ(outbox.size(), 1u);
        EXPECT_EQ(outbox[0].payload, encodeJson(expected));
        EXPECT_EQ(h.order("o1")->toJson(), created.order.toJson());
        // The text itself: a read right after the write is served from what the write kept.
        const std::string stored = h.run([](db::Db& c) {
            // The text is read with plain SQL, past the DAO. The inner c is the database handle
            // and hides the case of the same name.
            db::Statement row = c.query("SELECT raw_json FROM orders WHERE id = 'o1'");
            row.step();
            return row.textAt(0);
        });
        EXPECT_EQ(stored, encodeJson(created.order.toJson()));
    }
}

// Without a drawer of its own the order belongs to the one open when it was taken (a draft once
// it leaves draft): the cloud books it there, however late it learns of it.
TEST(OrderWriteService, CreateTakesTheSessionItIsGivenOnlyWhenTheDeviceHasNoneOpen) {
    struct Case {
        const char* name;
        OrderStatus status;
        std::optional<std::string> named;  // the session the terminal names
        std::optional<std::string> session;
        bool queued;
        // Cases that leave this out run with a session open on dev-2; the one without any open
        // drawer turns it off.
        bool drawerElsewhere = true;  // dev-2 has a session open
    };
    // With no session open on dev-1 the named one is taken, then one open on another device, then
    // none. A draft skips the second step: unnamed, it stays without a session even though dev-2
    // has one open.
    const std::vector<Case> cases = {
        {"named session without an open one", OrderStatus::confirmed, "s-named", "s-named", true},
        {"none named: the drawer open elsewhere", OrderStatus::confirmed, std::nullopt,
         "s-elsewhere", true},
        {"no drawer open anywhere", OrderStatus::confirmed, std::nullopt, std::nullopt, true,
         false},
        {"a draft stays local", OrderStatus::draft, "s-named", "s-named", false},
        {"a draft is booked only once it leaves draft", OrderStatus::draft, std::nullopt,
         std::nullopt, false},
        {"created directly as completed", OrderStatus::completed, std::nullopt, "s-elsewhere",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        if (c.drawerElsewhere) h.seedOpenSession("s-elsewhere", "dev-2");
        // The order arrives with a session id of its own, and no case expects to see it again: the
        // id is replaced by the chosen session, or cleared when there is none.
        const auto created = runTask(h.service.create(
            makeOrder("o1", c.status, {}, [](Order& o) { o.cashierSessionId = "stale"; }), "dev-1",
            {.cashierSessionId = c.named}));
        EXPECT_EQ(created.order.cashierSessionId, c.session);
        // A draft logs its creation event too, although nothing is queued for it.
        EXPECT_EQ(h.statusEvents("o1").size(), 1u);
        const auto outbox = h.outbox();
        ASSERT_EQ(outbox.size(), c.queued ? 1u : 0u);
        // A draft has no outbox entry, so the checks on the first entry must be skipped.
        if (!c.queued) continue;
        EXPECT_EQ(outbox[0].dependencyId, c.session);
        // Type and id go together: without a session the entry depends on nothing and both are
        // unset.
        EXPECT_EQ(outbox[0].dependencyType,
                  c.session ? std::optional<std::string>("session_open") : std::nullopt);
        // When no employee is given the key is left out altogether, not written as null.
        EXPECT_FALSE(payloadOf(outbox[0]).contains("employeeId"));
    }
}

TEST(OrderWriteService, OverlappingItemlessCreatesForOneTableStoreOneOrder) {
    OrderWriteHarness h;
    // A QCoro task starts running when it is called, so both creates are under way before the
    // first await. Awaiting the first before calling the second would make them two separate
    // creates.
    const auto both = [&]() -> QCoro::Task<std::pair<OrderWriteResult, OrderWriteResult>> {
        auto first = h.service.create(
            makeOrder("first", OrderStatus::draft, {}, [](Order& o) { o.tableId = "t1"; }),
            "dev-1");
        auto second = h.service.create(
            makeOrder("second", OrderStatus::draft, {}, [](Order& o) { o.tableId = "t1"; }),
            "dev-1");
        auto a = co_await std::move(first);
        auto b = co_await std::move(second);
        co_return std::pair{std::move(a), std::move(b)};
    };
    const auto [a, b] = runTask(both());
    EXPECT_EQ(a.order.id, "first");
    // The second caller gets the first caller's order back, at version 1, and its own id is never
    // stored.
    EXPECT_EQ(b.order.id, "first");
    EXPECT_EQ(b.version, 1);
    EXPECT_FALSE(h.order("second").has_value());
    // The single line comes from the joined create; storing a draft queues nothing and logs
    // nothing at this level.
    ASSERT_EQ(h.logsAt(LogLevel::Info).size(), 1u);
    EXPECT_EQ(h.logsAt(LogLevel::Info)[0].message,
              "order create deduped: reusing in-flight empty order for device=dev-1 table=t1");

    // Once both have finished, the next create is a new order.
    runTask(h.service.create(
        makeOrder("third", OrderStatus::draft, {}, [](Order& o) { o.tableId = "t1"; }), "dev-1"));
    EXPECT_TRUE(h.order("third").has_value());
}

TEST(OrderWriteService, OnlyCreatesOfOneDeviceAndTableWithoutItemsAreJoined) {
    struct Case {
        const char* name;
        Order second;
        const char* secondDevice;
        bool joined;
    };
    // The inner lambda copies the table id, because the parameter is gone by the time makeOrder
    // calls the tweak.
    const auto onTable = [](std::optional<std::string> table) {
        return [table](Order& o) { o.tableId = table; };
    };
    // The first create is always order a from dev-1 with no table and no items. An empty table id
    // counts as no table and is joined; a difference in table or device, or a single line, makes
    // the second create an order of its own.
    const std::vector<Case> cases = {
        {"no table and an empty table id", makeOrder("b", OrderStatus::draft, {}, onTable("")),
         "dev-1", true},
        {"another table", makeOrder("b", OrderStatus::draft, {}, onTable("t2")), "dev-1", false},
        {"another device", makeOrder("b", OrderStatus::draft), "dev-2", false},
        {"an order with items", makeOrder("b", OrderStatus::draft, {orderLine("l1", 1)}), "dev-1",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        const auto both = [&]() -> QCoro::Task<void> {
            auto first = h.service.create(makeOrder("a", OrderStatus::draft), "dev-1");
            auto second = h.service.create(c.second, c.secondDevice);
            co_await std::move(first);
            co_await std::move(second);
        };
        runTask(both());
        // A joined create never stores its own order, so the presence of b tells which way the
        // service went.
        EXPECT_EQ(h.order("b").has_value(), !c.joined);
    }
}

TEST(OrderWriteService, AFailedJoinedCreateFailsEveryCallerAndFreesTheKey) {
    OrderWriteHarness h;
    // The id is already stored, so the first create fails. The second has a free id and would
    // succeed by itself; it fails because it joined the first.
    h.seedOrder(makeOrder("dup", OrderStatus::draft));
    int failures = 0;
    const auto both = [&]() -> QCoro::Task<void> {
        auto first = h.service.create(makeOrder("dup", OrderStatus::draft), "dev-1");
        auto second = h.service.create(makeOrder("other", OrderStatus::draft), "dev-1");
        // Each task is awaited in its own try block, so the first failure does not keep the second
        // from being counted.
        for (auto* task : {&first, &second}) {
            try {
                co_await std::move(*task);
            } catch (const db::StateError&) {
                ++failures;
            }
        }
    };
    runTask(both());
    EXPECT_EQ(failures, 2);
    EXPECT_FALSE(h.order("other").has_value());
    // Uses the same device and also has no table or items. If the failed create still held its
    // key, this one would join it and fail as well.
    runTask(h.service.create(makeOrder("later", OrderStatus::draft), "dev-1"));
    EXPECT_TRUE(h.order("later").has_value());
}

TEST(OrderWriteService, StockCheckSumsEachTrackedProductOverTheLines) {
    struct Case {
        const char* name;
        std::optional<double> stock;
        bool tracked;
        // Doubles as the flag for the expected outcome: a value means the create must be refused
        // with that amount.
        std::optional<double> requested;  // set when the create is refused
    };
    const std::vector<Case> cases = {
        {"exactly enough", 3.0, true, std::nullopt},
        {"short by half", 2.5, true, 3.0},
        {"tracked without a stock value", std::nullopt, true, 3.0},
        {"untracked", 0.0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        h.seedProduct("plov", c.stock, c.tracked);
        // Lines l1 and l2 share this product and ask for 2 + 1 = 3.0 together. With a stock of 2.5
        // each line would fit alone, so the refusal proves that the lines are summed. Line l3 asks
        // for 9 of a product that is not stored and is never refused.
        const auto plov = [](OrderItem& i) { i.productId = "plov"; };
        const Order order =
            makeOrder("o1", OrderStatus::confirmed,
                      {orderLine("l1", 2, plov), orderLine("l2", 1, plov), orderLine("l3", 9)});
        try {
            runTask(h.service.create(order, "dev-1"));
            // Reached when the create went through, so a case that expects a refusal fails here.
            EXPECT_FALSE(c.requested) << "created although stock was short";
        } catch (const StockExceededException& e) {
            ASSERT_TRUE(c.requested) << e.what();
            EXPECT_EQ(e.productId(), "plov");
            EXPECT_EQ(e.requested(), *c.requested);
            // A tracked product without a stock value is reported as having 0.0 available.
            EXPECT_EQ(e.available(), c.stock.value_or(0.0));
            EXPECT_FALSE(h.order("o1").has_value());
        }
    }
}

TEST(OrderWriteService, WeighedLinesAskForTheirWeight) {
    OrderWriteHarness h;
    h.seedProduct("rice", 1.0, true);
    // The weight counts in place of the quantity: 0.6 + 0.4 just fits the stock of 1.0 although
    // the quantities add up to 10, while 0.6 + 0.5 = 1.1 is refused with quantities of 1.
    const auto rice = [](double w) {
        return [w](OrderItem& i) {
            i.productId = "rice";
            i.weight = w;
        };
    };
    // The check is called directly, so no order is created. It is a task, and its exception
    // reaches the test through runTask.
    EXPECT_NO_THROW(runTask(h.service.assertStockAvailable(
        {orderLine("l1", 5, rice(0.6)), orderLine("l2", 5, rice(0.4))})));
    EXPECT_THROW(runTask(h.service.assertStockAvailable(
                     {orderLine("l1", 1, rice(0.6)), orderLine("l2", 1, rice(0.5))})),
                 StockExceededException);
}

}  // namespace
}  // namespace kelmor::test
