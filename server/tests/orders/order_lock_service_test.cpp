// The order edit leases against the wall clock the service is given: a clock set back by a time
// server must not keep an order locked for the time it went back.
#include "server/features/orders/order_lock_service.h"

#include "server/features/orders/order_write_exceptions.h"
#include "server/tests/orders/order_lifecycle_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kelmor::test {
namespace {

using namespace std::chrono_literals;

class Leases : public OrderLifecycleFixture {
public:
    std::shared_ptr<db::AppDatabase> database{&temp.db(), [](db::AppDatabase*) {}};
    OrderLockService locks{database, nullptr, 30s, clock};

    OrderLease take(const std::string& device) {
        return runTask(locks.acquire(LockAsk{.orderId = "o1", .deviceId = device}));
    }
};

TEST(OrderLockService, ALeaseOutlivesNoStepOfTheWallClockBack) {
    Leases l;
    l.seedOrder(makeOrder("o1", OrderStatus::confirmed, {orderLine("l1", 1)}));
    l.take("pos-a");
    EXPECT_THROW(l.take("pos-b"), OrderLockHeldByOther);

    // A time server sets the clock back a day: 30 s on, the other till edits the order.
    l.clock.set(kOrderNoon.addSeconds(-86'400 + 31));
    const OrderLease taken = l.take("pos-b");
    EXPECT_EQ(taken.deviceId, "pos-b");
    EXPECT_EQ(taken.expiresAt, l.clock.now().addSeconds(30));
    EXPECT_THROW(l.take("pos-a"), OrderLockHeldByOther);

    // The new lease runs its 30 s by the clock as it is now.
    l.clock.set(l.clock.now().addSeconds(31));
    EXPECT_EQ(l.take("pos-a").deviceId, "pos-a");
}

}  // namespace
}  // namespace kelmor::test
