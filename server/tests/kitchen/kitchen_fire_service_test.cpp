// Kitchen firing over a real database file: what is sent, what is stamped on the stored order,
// which cancellations are queued and marked printed.
#include "server/tests/kitchen/kitchen_fire_fixture.h"

#include "local_db/src/dao/state_error.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmor {
namespace {

using Json = nlohmann::ordered_json;
using test::KitchenFireFixture;
using test::makeOrder;
using test::orderLine;
using test::runTask;

// l1: three pieces of p-l1 on the hot station (two printers); l2: two of p-l2, bound nowhere.
class KitchenFiring : public KitchenFireFixture, public ::testing::Test {
public:
    // Product p-l1 is bound to the station and p-l2 is left out on purpose, so each test starts
    // with one routable and one unroutable line. A test that needs l2 printed has to bind p-l2
    // itself.
    KitchenFiring() {
        station("hot", "Issiq", {"k1", "k2"});
        bindPrinterGroup("p-l1", "hot");
        seedOrder(
            makeOrder("o1", OrderStatus::confirmed, {orderLine("l1", 3), orderLine("l2", 2)}));
    }
};

// Fires the same order four times. Each fire sends what is ordered minus what is stamped as fired,
// so the stamps left by one call decide what the next one sends.
TEST_F(KitchenFiring, FiresNewPiecesOncePerPrinterAndStampsTheStoredLine) {
    // Kept as a base because the later checks count writes to the order relative to this value,
    // not from a fixed number.
    const std::int64_t versionBefore = *version("o1");
    const KitchenFireResult first = runTask(kitchen.fire("o1", std::nullopt, "u-1"));
    // One ticket goes to each printer of the station, so l1 alone makes two jobs. Note the mixed
    // ids: "unbound" names products while "fired" names order lines.
    EXPECT_EQ(first.toJson().dump(), R"({"jobs":2,"unbound":["p-l2"],"fired":["l1"]})");

    const std::vector<PrintJob> sent = jobs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].targetPrinterId, "k1");
    EXPECT_EQ(sent[1].targetPrinterId, "k2");
    // The ticket carries the three pieces of l1 only; the unbound l2 must not slip into another
    // station's ticket.
    EXPECT_EQ(sent[0].payload->at("items"),
              Json::parse(R"([{"productName":"Dish l1","quantity":3}])"));
    EXPECT_EQ(sent[0].payload->at("stationName"), "Issiq");

    const Order after = stored("o1");
    EXPECT_EQ(after.items[0].firedQuantity, 3);
    EXPECT_EQ(after.items[0].itemStatus, "PENDING");
    EXPECT_TRUE(after.items[0].createdAt);
    // The unbound line stays unsent, so it goes out once its product is bound.
    EXPECT_EQ(after.items[1].firedQuantity, 0);
    EXPECT_FALSE(after.items[1].itemStatus);
    // A terminal holding the order from before the fire must not overwrite the stamps.
    EXPECT_EQ(*version("o1"), versionBefore + 1);

    // For l1 the rest is now 3 - 3 = 0, so no job is made. l2 is still unbound and is reported
    // again, since the report describes the current state and not just changes.
    const KitchenFireResult second = runTask(kitchen.fire("o1", std::nullopt, "u-1"));
    EXPECT_EQ(second.toJson().dump(), R"({"jobs":0,"unbound":["p-l2"],"fired":[]})");
    EXPECT_EQ(jobs().size(), 2u);
    // A fire that stamps nothing leaves the version alone; raising it would make terminals' copies
    // stale for no reason.
    EXPECT_EQ(*version("o1"), versionBefore + 1);

    // With the product bound, l2 has 2 - 0 = 2 pieces to send, again once per printer. l1 stays
    // out because its stamp is untouched by the binding.
    bindPrinterGroup("p-l2", "hot");
    const KitchenFireResult bound = runTask(kitchen.fire("o1", std::nullopt, "u-1"));
    EXPECT_EQ(bound.toJson().dump(), R"({"jobs":2,"unbound":[],"fired":["l2"]})");
    EXPECT_EQ(runTask(kitchen.fire("o1", std::nullopt, "u-1")).toJson().dump(),
              R"({"jobs":0,"unbound":[],"fired":[]})");
}

// The whole list of matching messages is compared, so a second summary line for the same fire
// would fail the test as surely as a wrong one.
TEST_F(KitchenFiring, LogsOneSummaryLinePerFire) {
    // The capture has to exist before the fire, as it can only hold messages logged during its
    // lifetime.
    test::LogCapture log("kitchen_fire");
    runTask(kitchen.fire("o1", std::nullopt, std::nullopt));
    // "items=2" counts both lines of the order, including the unbound one, while "jobs" lists the
    // printer ids that got a ticket.
    EXPECT_EQ(log.messages(LogLevel::Info, "fire order="),
              std::vector<std::string>{"fire order=o1 items=2 groups=[Issiq->[k1, k2]] "
                                       "bindings={p-l1: [hot]} jobs=[k1, k2] unbound=[p-l2]"});
}

TEST_F(KitchenFiring, MessageIsTheGivenOneElseTheTrimmedNote) {
    run([this](db::Db& c) {
        Order o = *db::OrdersDao(clock).findById(c, "o1");
        // The spaces around the text are there to prove the trimming; the expected message has
        // none.
        o.note = "  Tez bo'lsin  ";
        db::OrdersDao(clock).upsert(c, o);
    });
    runTask(kitchen.fire("o1", std::nullopt, std::nullopt));
    EXPECT_EQ(jobs().at(0).payload->at("message"), "Tez bo'lsin");

    // Raising l1 from 3 to 4 leaves 4 - 3 = 1 piece to send. Without it the second fire would make
    // no ticket and there would be nothing at index 2 to look at.
    run([this](db::Db& c) {
        db::OrdersDao(clock).mutateItems(c, "o1", [](const Order& o) {
            std::vector<OrderItem> items = o.items;
            items[0].quantity = 4;
            return std::optional(items);
        });
    });
    // An empty string is a given message and differs from nullopt: it yields an empty message,
    // while nullopt falls back to the note. The first fire took indexes 0 and 1, so this ticket is
    // at 2.
    runTask(kitchen.fire("o1", std::string(), std::nullopt));
    EXPECT_EQ(jobs().at(2).payload->at("message"), "") << "a given message replaces the note";
}

// Covers edits that land between reading the order and stamping it. The stamps must be merged into
// the order as it then stands, because writing back the copy read at the start would undo those
// edits.
TEST_F(KitchenFiring, StampsGoOntoTheOrderAsStoredWhenWritten) {
    queueCancellation({.id = "c-read",
                       .orderId = "o1",
                       .itemId = "lx",
                       .productId = "p-l1",
                       .productName = "Old",
                       .quantity = 1});
    // While the tickets are being prepared: a terminal adds a line and notes the order, a
    // kitchen board starts cooking l1, and another edit queues a cancellation.
    whileLoadingGroups = [this](db::Db& c) {
        {
            // The new line goes at the end so that l1 keeps index 0 for the checks below. This
            // write raises the version by one.
            db::OrdersDao(clock).mutateItems(c, "o1", [](const Order& o) {
                std::vector<OrderItem> items = o.items;
                items[0].itemStatus = "COOKING";
                items.push_back(orderLine("l3", 1));
                return std::optional(items);
            });
            // Read again after the line was added; an order fetched earlier would write the old
            // items back with the note. The upsert is the second version step.
            Order o = *db::OrdersDao(clock).findById(c, "o1");
            o.note = "Stol 4 ga";
            db::OrdersDao(clock).upsert(c, o);
            db::KitchenCancellationsDao{}.add(c, {.id = "c-late",
                                                  .orderId = "o1",
                                                  .itemId = "ly",
                                                  .productId = "p-l1",
                                                  .productName = "Late",
                                                  .quantity = 1});
        }
    };
    // The two order writes in the hook account for the 2, and the fire's own stamp adds one more:
    // from version v the order ends at v + 3. The queued cancellation does not count.
    const std::int64_t versionMeanwhile = *version("o1") + 2;
    const KitchenFireResult r = runTask(kitchen.fire("o1", std::nullopt, std::nullopt));
    // l3 is absent because the tickets were built from the order as read, and l2 because it has no
    // station.
    EXPECT_EQ(r.fired, std::vector<std::string>{"l1"});

    const Order after = stored("o1");
    EXPECT_EQ(after.note, "Stol 4 ga");
    ASSERT_EQ(after.items.size(), 3u);
    EXPECT_EQ(after.items[0].firedQuantity, 3);
    // In the first test a line without a status became PENDING when fired. A status that is
    // already set has to survive, or a dish being cooked would fall back to waiting.
    EXPECT_EQ(after.items[0].itemStatus, "COOKING") << "the board's change is kept";
    EXPECT_EQ(after.items[2].firedQuantity, 0) << "the line added meanwhile was not sent";
    EXPECT_EQ(*version("o1"), versionMeanwhile + 1);

    // Only the cancellation that was read and printed is marked; the late one waits.
    const std::vector<db::KitchenCancellationRow> pending = pendingCancellations("o1");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, "c-late");
    // The row is looked up by its id because a printed cancellation no longer appears among the
    // pending ones.
    EXPECT_TRUE(run([](db::Db& c) {
                    return db::KitchenCancellationsDao{}.findById(c, "c-read");
                })->printedAt);
}

// Follows a taken-back piece from the queue to the printers: recordRemovedItems compares two
// states of the order and stores the loss, then fireQueuedCancellations prints it and marks it.
TEST_F(KitchenFiring, RemovedFiredPieceIsPrintedAsACancellationTicket) {
    runTask(kitchen.fire("o1", std::nullopt, std::nullopt));
    const Order before = stored("o1");
    // The order writer lowers the fired amount with the quantity.
    const Order after = before.copyWith([](Order& o) {
        // The loss is the drop in the fired amount, 3 - 2 = 1 piece. Both fields go down together,
        // so nothing is left over that a later fire would send as new.
        o.items[0].quantity = 2;
        o.items[0].firedQuantity = 2;
    });
    // The new state comes first and the old one second; swapped, the same pair would read as an
    // increase and queue nothing. The result is the number of cancellations queued.
    EXPECT_EQ(runTask(kitchen.recordRemovedItems(after, before, "Mijoz voz kechdi")), 1);
    const KitchenFireResult r = runTask(kitchen.fireQueuedCancellations("o1", "u-1"));
    EXPECT_EQ(r.toJson().dump(), R"({"jobs":2,"unbound":[],"fired":[]})");

    const std::vector<PrintJob> sent = jobs();
    ASSERT_EQ(sent.size(), 4u);
    // Indexes 0 and 1 hold the tickets of the first fire, so the cancellation tickets for the two
    // printers start at 2.
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(sent[i].payload->at("cancelled"), true);
        EXPECT_EQ(sent[i].payload->at("items"),
                  Json::parse(R"([{"productName":"Dish l1","quantity":1,
                                   "reason":"Mijoz voz kechdi"}])"));
        EXPECT_FALSE(sent[i].payload->contains("message"));
    }
    EXPECT_TRUE(pendingCancellations("o1").empty());
    // Once marked printed, the cancellation is no longer picked up, so calling again sends no
    // duplicate to the kitchen.
    EXPECT_EQ(runTask(kitchen.fireQueuedCancellations("o1", "u-1")).jobs, 0);
    EXPECT_EQ(jobs().size(), 4u);
}

TEST_F(KitchenFiring, QueuedCancellationNotPrintedAtOnceFollowsTheNextFire) {
    queueCancellation({.id = "c1",
                       .orderId = "o1",
                       .itemId = "lx",
                       .productId = "p-l1",
                       .productName = "Somsa",
                       .quantity = 2,
                       .reason = "Xato"});
    // Its product has no station, so no ticket can be made for it. It is queued to show that such
    // a row does not stay pending forever.
    queueCancellation({.id = "c2",
                       .orderId = "o1",
                       .itemId = "ly",
                       .productId = "p-none",
                       .productName = "Choy",
                       .quantity = 1});
    const KitchenFireResult r = runTask(kitchen.fire("o1", "Tez", std::nullopt));
    // Two tickets for the new pieces of l1 and two for the Somsa cancellation, one per printer
    // each; the Choy row adds none.
    EXPECT_EQ(r.jobs, 4);
    const std::vector<PrintJob> sent = jobs();
    // New dishes go out ahead of cancellations, and an ordinary ticket has no "cancelled" key at
    // all instead of a false one.
    EXPECT_FALSE(sent[1].payload->contains("cancelled"));
    EXPECT_EQ(sent[2].payload->at("cancelled"), true);
    EXPECT_EQ(sent[2].payload->at("items"),
              Json::parse(R"([{"productName":"Somsa","quantity":2,"reason":"Xato"}])"));
    // Unroutable or not, every cancellation read is marked printed.
    EXPECT_TRUE(pendingCancellations("o1").empty());
}

// The tickets are built from the fired amounts, not the ordered ones, so the kitchen is told only
// about dishes it was sent.
TEST_F(KitchenFiring, CancelledOrderTicketsListEveryFiredLineThenThePending) {
    EXPECT_EQ(runTask(kitchen.fireOrderCancellation("o1", std::nullopt, "Bekor")).jobs, 0)
        << "nothing fired, nothing pending";
    EXPECT_TRUE(jobs().empty());

    runTask(kitchen.fire("o1", std::nullopt, std::nullopt));
    queueCancellation({.id = "c1",
                       .orderId = "o1",
                       .itemId = "lx",
                       .productId = "p-l1",
                       .productName = "Somsa",
                       .quantity = 1,
                       .reason = "Xato"});
    const KitchenFireResult r = runTask(kitchen.fireOrderCancellation("o1", "u-1", "Bekor"));
    // The fired line and the pending cancellation share one ticket per printer, which is why there
    // are two jobs and not four.
    EXPECT_EQ(r.toJson().dump(), R"({"jobs":2,"unbound":[],"fired":[]})");
    const std::vector<PrintJob> sent = jobs();
    ASSERT_EQ(sent.size(), 4u);
    const Json& payload = sent[2].payload.json();
    EXPECT_EQ(payload.at("cancelled"), true);
    EXPECT_EQ(payload.at("message"), "BUYURTMA BEKOR QILINDI");
    // Fired lines take the reason passed to the call, while a queued cancellation keeps its own.
    // l2 is missing because its fired amount is 0.
    EXPECT_EQ(payload.at("items"), Json::parse(R"([
        {"productName":"Dish l1","quantity":3,"reason":"Bekor"},
        {"productName":"Somsa","quantity":1,"reason":"Xato"}])"));
    EXPECT_TRUE(pendingCancellations("o1").empty());
    EXPECT_EQ(stored("o1").items[0].firedQuantity, 3) << "the order itself is not written";
}

TEST_F(KitchenFiring, UnknownOrderFailsBeforeAnythingIsSent) {
    // The three entry points share one expectation: the order is looked up first and a missing one
    // throws with the same text. The trace tells which of them failed.
    for (int operation = 0; operation < 3; ++operation) {
        SCOPED_TRACE(operation);
        try {
            if (operation == 0) runTask(kitchen.fire("nope", std::nullopt, std::nullopt));
            if (operation == 1) runTask(kitchen.fireQueuedCancellations("nope", std::nullopt));
            if (operation == 2)
                runTask(kitchen.fireOrderCancellation("nope", std::nullopt, std::nullopt));
            // Reached only when the call returned normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const db::StateError& e) {
            EXPECT_STREQ(e.what(), "Order nope not found");
        }
    }
    EXPECT_TRUE(jobs().empty());
}

// Each case gives one line before and after an edit, with the cancellation expected from it. What
// counts is the drop in what was fired, so edits to pieces the kitchen had not been sent queue
// nothing.
TEST_F(KitchenFiring, RecordRemovedItemsQueuesWhatTheKitchenHadAndLost) {
    struct Case {
        const char* name;
        OrderItem before;
        std::optional<OrderItem> after;  // none: the line was removed
        std::int64_t quantity;           // 0: nothing queued
        std::optional<double> weight;
    };
    const auto fired = [](std::int64_t quantity, std::int64_t firedQuantity) {
        return orderLine("l1", quantity, [&](OrderItem& i) { i.firedQuantity = firedQuantity; });
    };
    // Builds a line sold by weight: one piece, already fired. A weight of 0 stands for a line not
    // weighed yet and is stored as no weight at all.
    const auto weighed = [](double weight, std::optional<double> firedWeight, bool pending) {
        return orderLine("l1", 1, [&](OrderItem& i) {
            i.weight = weight > 0 ? std::optional(weight) : std::nullopt;
            i.firedWeight = firedWeight;
            i.firedQuantity = 1;
            i.pendingWeigh = pending;
        });
    };
    // Removing a line of 3 with 2 fired loses 2, and lowering the fired amount from 3 to 1 also
    // loses 2. For weighed lines the loss is in weight: 0.5 - 0.3 = 0.2 with quantity 1. A weight
    // that first appears after firing is no loss.
    const std::vector<Case> cases = {
        {"removed after 2 of 3 were fired", fired(3, 2), std::nullopt, 2, std::nullopt},
        {"raised", fired(3, 3), fired(5, 3), 0, std::nullopt},
        {"lowered, not below the fired", fired(5, 3), fired(3, 3), 0, std::nullopt},
        {"lowered below the fired", fired(3, 3), fired(1, 1), 2, std::nullopt},
        {"never fired, removed", fired(3, 0), std::nullopt, 0, std::nullopt},
        {"weighed line fired at 0.5 kg, now 0.3 kg", weighed(0.5, 0.5, false),
         weighed(0.3, 0.3, false), 1, 0.2},
        {"weighed line removed", weighed(0.5, 0.5, false), std::nullopt, 1, 0.5},
        {"sent while waiting for the scale, now weighed", weighed(0, std::nullopt, true),
         weighed(0.7, std::nullopt, false), 0, std::nullopt},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new order id per case keeps rows queued by earlier cases out of the lookup. These
        // orders are not stored, so the comparison rests on the two states passed in.
        const std::string orderId = "r" + std::to_string(++round);
        const Order before = makeOrder(orderId, OrderStatus::confirmed, {c.before});
        const Order after = makeOrder(orderId, OrderStatus::confirmed,
                                      c.after ? std::vector{*c.after} : std::vector<OrderItem>{});
        const int queued = runTask(kitchen.recordRemovedItems(after, before, "Xato"));
        const std::vector<db::KitchenCancellationRow> rows = pendingCancellations(orderId);
        ASSERT_EQ(queued, c.quantity ? 1 : 0);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(queued));
        // Without a queued row there is nothing at index 0 to check.
        if (!queued) continue;
        EXPECT_EQ(rows[0].itemId, "l1");
        EXPECT_EQ(rows[0].productId, "p-l1");
        EXPECT_EQ(rows[0].quantity, c.quantity);
        EXPECT_EQ(rows[0].reason, "Xato");
        EXPECT_FALSE(rows[0].printedAt);
        if (c.weight) {
            ASSERT_TRUE(rows[0].weight);
            // Compared with a tolerance because 0.5 - 0.3 is not exactly 0.2 in binary floating
            // point.
            EXPECT_NEAR(*rows[0].weight, *c.weight, 1e-9);
        } else {
            EXPECT_FALSE(rows[0].weight);
        }
    }
}

}  // namespace
}  // namespace kelmor
