// The order write harness with what the status change, closer and sweeper tests add to it:
// relative times, payments of a cashier session, stock and table reads, and log capture of any
// logger.
#pragma once

#include "server/tests/orders/order_write_harness.h"
#include "tests/support/log_capture.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::test {

class OrderLifecycleFixture : public OrderWriteHarness {
public:
    static constexpr const char* kDevice = "dev-1";

    DateTime now() const { return clock.now(); }
    DateTime ago(std::chrono::seconds s) const { return clock.now().addSeconds(-s.count()); }

    void pay(const std::string& paymentId, const std::string& orderId, double amount,
             std::optional<std::string> sessionId = std::nullopt) {
        const Payment payment{.id = paymentId,
                              .deviceId = kDevice,
                              .orderId = orderId,
                              .cashierSessionId = std::move(sessionId),
                              .amount = amount,
                              .createdAt = now()};
        run([payment](db::Db& c) { db::PaymentsDao{}.upsert(c, payment); });
    }
    // Stored as given, at version 0.
    void putTable(const RestaurantTable& table) {
        run([table](db::Db& c) { db::RestaurantTablesDao{}.upsert(c, table); });
    }
    std::int64_t tableVersion(const std::string& id) {
        return *run([id](db::Db& c) { return db::RestaurantTablesDao{}.currentVersion(c, id); });
    }
    std::optional<double> stockOf(const std::string& productId) {
        return run(
            [productId](db::Db& c) { return db::ProductsDao{}.findById(c, productId)->stock; });
    }
    // The stored order; a missing one fails the test.
    Order stored(const std::string& id) {
        std::optional<Order> found = order(id);
        if (!found) throw std::runtime_error("no order " + id);
        return *found;
    }

    OrderWriteResult changeStatus(const std::string& orderId, OrderStatus target,
                                  std::int64_t expectedVersion, StatusChangeOptions options = {}) {
        return runTask(
            service.changeStatus(orderId, target, expectedVersion, kDevice, std::move(options)));
    }
};

}  // namespace kelmor::test
