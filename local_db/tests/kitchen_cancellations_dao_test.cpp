/*
 * Follows kitchen cancellations from being added, through printing, to being acknowledged on a
 * board, using a temporary database and a clock set by hand. Printing and acknowledging each fill
 * in their own time on the row, and neither affects the list the other works from. Both keep the
 * first time they were given; only adding the same id again clears them. Creation times come from
 * the clock, whereas print and acknowledgement times are passed in by the caller.
 */
#include "local_db/src/dao/kitchen_cancellations_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/step_counter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::FixedClock;
using test::StepCounter;
using test::TempDatabase;

const DateTime kCancelT0 = DateTime::fromEpochSeconds(1'714'557'600);

// The item id is derived from the id, so "k1" gets "k1-item" and rows stay distinguishable.
// Weight, variant, note and reason are left unset and must read back as null.
NewKitchenCancellation cancellationOf(const std::string& id, const std::string& orderId) {
    return {.id = id,
            .orderId = orderId,
            .itemId = id + "-item",
            .productId = "p1",
            .productName = "Lagman",
            .quantity = 2};
}

// Keeps the order of the rows, so comparisons of these ids also check the order the DAO returns.
std::vector<std::string> idsOf(const std::vector<KitchenCancellationRow>& rows) {
    std::vector<std::string> ids;
    for (const KitchenCancellationRow& r : rows)
        ids.push_back(r.id);
    return ids;
}

class KitchenDatabase : public TempDatabase {
public:
    KitchenDatabase() : TempDatabase(appSchemaHooks()) {}

    // Adds the cancellation `second` seconds after kCancelT0.
    void add(const NewKitchenCancellation& k, int second = 0) {
        // The DAO stamps the row from this clock, so it has to be set before the add. It may also
        // move backwards, which lets a test insert rows out of time order.
        clock.set(kCancelT0.addSeconds(second));
        run([&](Db& c) { dao.add(c, k); });
    }
    std::optional<KitchenCancellationRow> find(const std::string& id) {
        return run([&](Db& c) { return dao.findById(c, id); });
    }
    std::vector<std::string> pending(const std::string& orderId) {
        return idsOf(run([&](Db& c) { return dao.listPendingByOrder(c, orderId); }));
    }
    std::vector<std::string> forKds(const std::vector<std::string>& orderIds,
                                    const DateTime& since) {
        return idsOf(run([&](Db& c) { return dao.listForKds(c, orderIds, since); }));
    }
    // Returns how many rows were newly marked; rows printed earlier are not counted.
    int markPrinted(const std::string& orderId, const DateTime& at) {
        return run([&](Db& c) { return dao.markPrintedForOrder(c, orderId, at); });
    }
    // Returns the row as it stands after the call, or nothing for an unknown id.
    std::optional<KitchenCancellationRow> ack(const std::string& id, const DateTime& at) {
        return run([&](Db& c) { return dao.ackForKds(c, id, at); });
    }

    // Has to be declared before dao, whose initialiser uses it.
    FixedClock clock{kCancelT0};
    KitchenCancellationsDao dao{clock};
};

TEST(KitchenCancellationsDao, AddStoresAPendingRow) {
    KitchenDatabase db;
    NewKitchenCancellation weighed = cancellationOf("k1", "o1");
    weighed.quantity = 1;
    weighed.weight = 0.35;
    weighed.variantName = "Large";
    weighed.note = "no onion";
    weighed.reason = "guest left";
    db.add(weighed, 4);
    db.add(cancellationOf("k2", "o1"), 5);

    // The two empty values at the end are the print and acknowledgement times, which is what makes
    // the row pending.
    EXPECT_EQ(*db.find("k1"),
              (KitchenCancellationRow{"k1", "o1", "k1-item", "p1", "Lagman", 1, 0.35, "Large",
                                      "no onion", "guest left", kCancelT0.addSeconds(4),
                                      std::nullopt, std::nullopt}));
    const KitchenCancellationRow plain = *db.find("k2");
    EXPECT_EQ(plain.weight, std::nullopt);
    EXPECT_EQ(plain.variantName, std::nullopt);
    EXPECT_EQ(plain.note, std::nullopt);
    EXPECT_EQ(plain.reason, std::nullopt);
    EXPECT_EQ(db.find("nope"), std::nullopt);
}

// The second add overwrites the whole row: quantity 3 and creation at 10 s replace the old values,
// and both the print and the acknowledgement time are cleared, so the order lists it as pending
// once more.
TEST(KitchenCancellationsDao, AddingAnIdAgainMakesItPendingAgain) {
    KitchenDatabase db;
    db.add(cancellationOf("k1", "o1"));
    db.markPrinted("o1", kCancelT0.addSeconds(1));
    db.ack("k1", kCancelT0.addSeconds(2));
    NewKitchenCancellation again = cancellationOf("k1", "o1");
    again.quantity = 3;
    db.add(again, 10);

    const KitchenCancellationRow row = *db.find("k1");
    EXPECT_EQ(row.quantity, 3);
    EXPECT_EQ(row.createdAt, kCancelT0.addSeconds(10));
    EXPECT_EQ(row.printedAt, std::nullopt);
    EXPECT_EQ(row.kdsAckedAt, std::nullopt);
    EXPECT_EQ(db.pending("o1"), std::vector<std::string>{"k1"});
}

// Printing and the boards are independent: a printed cancellation stays on the boards until a
// board acknowledges it.
TEST(KitchenCancellationsDao, PrintingLeavesTheBoardsAlone) {
    KitchenDatabase db;
    db.add(cancellationOf("k1", "o1"), 0);
    db.add(cancellationOf("k2", "o1"), 1);
    db.add(cancellationOf("k3", "o2"), 2);
    EXPECT_EQ(db.markPrinted("o1", kCancelT0.addSeconds(5)), 2);
    // k4 arrives after the first printing, so the second call marks one row and the third finds
    // none left. k1 and k2 keep their time of 5 s.
    db.add(cancellationOf("k4", "o1"), 6);
    EXPECT_EQ(db.markPrinted("o1", kCancelT0.addSeconds(9)), 1);
    EXPECT_EQ(db.markPrinted("o1", kCancelT0.addSeconds(12)), 0);

    EXPECT_TRUE(db.pending("o1").empty());
    EXPECT_EQ(db.pending("o2"), std::vector<std::string>{"k3"});
    EXPECT_EQ(db.find("k1")->printedAt, kCancelT0.addSeconds(5));
    EXPECT_EQ(db.find("k2")->printedAt, kCancelT0.addSeconds(5));
    EXPECT_EQ(db.find("k4")->printedAt, kCancelT0.addSeconds(9));
    // The boards still get all four, oldest first. k1 was created exactly at the start of the
    // window, which is inclusive.
    EXPECT_EQ(db.forKds({"o1", "o2"}, kCancelT0),
              (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
}

// The printer marks what it printed: a row queued after the list was read waits for its own
// ticket, and a row printed before keeps its time.
TEST(KitchenCancellationsDao, MarkPrintedTakesOnlyTheListedRows) {
    KitchenDatabase db;
    db.add(cancellationOf("k1", "o1"), 0);
    db.add(cancellationOf("k2", "o1"), 1);
    db.markPrinted("o1", kCancelT0.addSeconds(2));
    db.add(cancellationOf("k3", "o1"), 3);
    db.add(cancellationOf("k4", "o1"), 4);
    const auto mark = [&](const std::vector<std::string>& ids, int second) {
        return db.run(
            [&](Db& c) { return db.dao.markPrinted(c, ids, kCancelT0.addSeconds(second)); });
    };
    // Only k3 counts: k1 was printed before and "nope" does not exist. k4 is pending but not
    // listed, so it stays pending.
    EXPECT_EQ(mark({"k1", "k3", "nope"}, 5), 1);
    EXPECT_EQ(mark({}, 6), 0);

    EXPECT_EQ(db.find("k1")->printedAt, kCancelT0.addSeconds(2));
    EXPECT_EQ(db.find("k3")->printedAt, kCancelT0.addSeconds(5));
    EXPECT_EQ(db.pending("o1"), std::vector<std::string>{"k4"});
}

TEST(KitchenCancellationsDao, ListForKdsWindowAndAcknowledgement) {
    struct Case {
        const char* name;
        DateTime since;
        std::vector<std::string> listed;
    };
    // k-early at T0 + 9, k-edge at T0 + 10, k-late at T0 + 11, k-acked at T0 + 12 (acknowledged).
    const Case cases[] = {
        {"since the edge", kCancelT0.addSeconds(10), {"k-edge", "k-late"}},
        {"fraction of since dropped",
         kCancelT0.addSeconds(10).addMicros(900'000),
         {"k-edge", "k-late"}},
        {"one second earlier", kCancelT0.addSeconds(9), {"k-early", "k-edge", "k-late"}},
        {"after all", kCancelT0.addSeconds(13), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KitchenDatabase db;
        // Added out of time order, so the expected lists hold only if the DAO sorts by creation
        // time. A start of 10.9 s is cut to 10 s, which is why k-edge is still listed in that
        // case.
        db.add(cancellationOf("k-late", "o1"), 11);
        db.add(cancellationOf("k-edge", "o2"), 10);
        db.add(cancellationOf("k-early", "o1"), 9);
        db.add(cancellationOf("k-acked", "o1"), 12);
        // Inside the window in three of the cases, but its order is not asked for. Likewise
        // k-acked is recent enough there and is left out only because it was acknowledged.
        db.add(cancellationOf("k-other", "o3"), 10);
        db.ack("k-acked", kCancelT0.addSeconds(12));
        EXPECT_EQ(db.forKds({"o1", "o2"}, c.since), c.listed);
    }
}

// The acknowledgement at 8 s changes nothing and returns the same row as the first, so a repeated
// call is harmless and still gets an answer. An unknown id gives no row.
TEST(KitchenCancellationsDao, AckForKdsKeepsTheFirstTime) {
    KitchenDatabase db;
    db.add(cancellationOf("k1", "o1"));
    const std::optional<KitchenCancellationRow> first = db.ack("k1", kCancelT0.addSeconds(5));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kdsAckedAt, kCancelT0.addSeconds(5));
    EXPECT_EQ(db.ack("k1", kCancelT0.addSeconds(8)), first);
    EXPECT_EQ(db.find("k1"), first);
    EXPECT_EQ(db.ack("nope", kCancelT0), std::nullopt);
}

// Both calls are under way before either result is awaited. The board started first sets the time,
// and the other must be handed that stored time, not its own 6 s.
TEST(KitchenCancellationsDao, TwoBoardsAcknowledgingAtOnceBothSeeTheFirstTime) {
    KitchenDatabase db;
    db.add(cancellationOf("k1", "o1"));
    std::vector<std::optional<DateTime>> seen;
    // The closure needs a name that outlives both tasks: a resumed coroutine still reaches seen
    // and db through it. The time is a by-value parameter, so each coroutine frame holds its own
    // copy.
    auto board = [&](DateTime at) -> QCoro::Task<void> {
        auto ack = [&db, at](Db& c) { return db.dao.ackForKds(c, "k1", at); };
        auto row = co_await db->run(ack);
        seen.push_back(row->kdsAckedAt);
    };
    auto a = board(kCancelT0.addSeconds(5));
    auto b = board(kCancelT0.addSeconds(6));
    // The coroutines resume from the event loop, so it has to run until both have reported.
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::optional<DateTime>>(2, kCancelT0.addSeconds(5))));
}

TEST(KitchenCancellationsDao, EmptyOrderListRunsNoQuery) {
    KitchenDatabase db;
    // This row is pending and lies inside the window, so the empty result can come only from the
    // empty order list.
    db.add(cancellationOf("k1", "o1"));
    const StepCounter counter;
    EXPECT_TRUE(db.forKds({}, kCancelT0).empty());
    EXPECT_EQ(counter.taken(), 0);
}

}  // namespace
}  // namespace kelmor::db
