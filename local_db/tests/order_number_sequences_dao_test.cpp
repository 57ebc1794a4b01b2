/*
 * Checks that order numbers are handed out per local calendar day, rising by one from a starting
 * value supplied by the caller. The first call on a day asks the seed function for the last number
 * already used and stores a counter row; later calls only raise that row. The tests look at both
 * the returned numbers and the stored counters, with fixed seeds, a failing seed, a seed read from
 * stored orders, and overlapping calls.
 */
#include "local_db/src/dao/order_number_sequences_dao.h"

#include "core/models/order.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/order_number_sequences_table.h"
#include "tests/support/event_loop.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::localAt;
using test::TempDatabase;

const OrderNumberSequencesDao orderNumberSequencesDao;

class SequencesDatabase : public TempDatabase {
public:
    SequencesDatabase() : TempDatabase(appSchemaHooks()) {}

    std::int64_t next(const DateTime& day, const OrderNumberSequencesDao::Seed& seed) {
        return run([&](Db& c) { return orderNumberSequencesDao.nextForDay(c, day, seed); });
    }
    std::vector<OrderNumberSequenceRow> counters() {
        return run([](Db& c) { return OrderNumberSequencesTable::select(c, "ORDER BY seq_date"); });
    }
};

TEST(OrderNumberSequencesDao, SeedStartsTheDayOnceThenNumbersRiseByOne) {
    // Five hours ahead of UTC, local midnight on 5 March is 19:00 on 4 March in UTC. A key built
    // from the UTC date would put the two times below in different days and seed twice.
    test::ScopedTimeZone zone("UZT-5");
    SequencesDatabase db;
    int seedCalls = 0;
    // A seed gives the last number used, not the next one: 41 makes the first number 42. The call
    // count shows that the second call leaves the seed alone.
    const auto seed41 = [&](Db&) {
        ++seedCalls;
        return std::int64_t{41};
    };
    const DateTime morning = localAt(2024, 3, 5, 0, 0, 0);
    const DateTime lastSecond = localAt(2024, 3, 5, 23, 59, 59);

    EXPECT_EQ(db.next(morning, seed41), 42);
    EXPECT_EQ(db.next(lastSecond, seed41), 43);
    EXPECT_EQ(seedCalls, 1);
    // The next local day has its own counter, started from its own seed.
    EXPECT_EQ(db.next(localAt(2024, 3, 6, 0), [](Db&) { return std::int64_t{0}; }), 1);

    const std::vector<OrderNumberSequenceRow> counters = db.counters();
    ASSERT_EQ(counters.size(), 2u);
    // The row keeps the last number handed out, so 43 here means the next call would give 44.
    EXPECT_EQ(counters[0], (OrderNumberSequenceRow{"2024-03-05", 43}));
    EXPECT_EQ(counters[1], (OrderNumberSequenceRow{"2024-03-06", 1}));
}

TEST(OrderNumberSequencesDao, FailingSeedConsumesNothing) {
    SequencesDatabase db;
    const DateTime day = localAt(2024, 3, 5, 12);
    EXPECT_THROW(
        db.next(day, [](Db&) -> std::int64_t { throw std::runtime_error("orders unreadable"); }),
        std::runtime_error);
    // The seed's exception reaches the caller and no counter row is left behind, so the next call
    // seeds the day anew: 6 gives 7.
    EXPECT_TRUE(db.counters().empty());
    EXPECT_EQ(db.next(day, [](Db&) { return std::int64_t{6}; }), 7);
}

// The seed order creation passes: the highest number among the day's orders, read inside the
// counter's transaction.
TEST(OrderNumberSequencesDao, SeededFromTheDaysOrders) {
    SequencesDatabase db;
    const DateTime day = localAt(2024, 3, 5, 12);
    const OrdersDao orders;
    db.run([&](Db& c) {
        int n = 0;
        // "x12" is not a plain number and must neither fail the read nor count; the highest of the
        // rest is 12, so the first number is 13.
        for (const char* number : {"007", "012", "x12"}) {
            Order o;
            o.id = "o" + std::to_string(++n);
            o.orderNumber = number;
            o.deviceId = "dev-1";
            o.createdAt = day;
            o.updatedAt = day;
            orders.upsert(c, o);
        }
    });
    const auto seed = [&](Db& c) { return orders.maxOrderNumberOn(c, day); };
    EXPECT_EQ(db.next(day, seed), 13);
    // No order numbered 13 was stored, so asking the seed again would give 13 a second time. 14
    // shows that the counter row decides.
    EXPECT_EQ(db.next(day, seed), 14);
}

TEST(OrderNumberSequencesDao, ConcurrentCallsOnOneDayGetConsecutiveNumbers) {
    SequencesDatabase db;
    const DateTime day = localAt(2024, 3, 5, 12);
    std::atomic<int> seedCalls{0};
    std::vector<std::int64_t> numbers;
    int finished = 0;
    auto take = [&]() -> QCoro::Task<void> {
        auto next = [&seedCalls, day](Db& c) {
            return orderNumberSequencesDao.nextForDay(c, day, [&seedCalls](Db&) {
                ++seedCalls;
                return std::int64_t{100};
            });
        };
        // Goes to the database directly because the fixture's next() waits for its result, which
        // would run the calls one after another.
        numbers.push_back(co_await db->transaction(next));
        ++finished;
    };
    std::vector<QCoro::Task<void>> calls;
    for (int i = 0; i < 20; ++i)
        calls.push_back(take());
    ASSERT_TRUE(test::spinUntil([&] { return finished == 20; }));

    std::vector<std::int64_t> expected(20);
    std::iota(expected.begin(), expected.end(), 101);
    // The order in which the calls finish is not checked, so the numbers are sorted first;
    // equality with 101 to 120 then rules out both gaps and duplicates.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(seedCalls, 1);
    // 100 from the single seed plus 20 calls.
    EXPECT_EQ(db.counters().at(0).lastNumber, 120);
}

}  // namespace
}  // namespace kelmor::db
