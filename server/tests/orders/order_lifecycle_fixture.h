// A real database with a pinned clock, an event bus whose messages are kept, an order write
// service over both, and the seeding and reading helpers the order lifecycle tests share.
#pragma once

#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/models/product.h"
#include "core/models/restaurant_table.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/order_locks_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/features/orders/order_write_service.h"
#include "server/ws/event_bus.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

// The records one logger wrote while the capture lived (INFO and above reach sinks).
class LogCapture {
public:
    explicit LogCapture(std::string logger) : logger_(std::move(logger)) {
        sink_ = logging::subscribe([this](const LogRecord& r) {
            if (r.logger == logger_) records_.push_back(r);
        });
    }
    ~LogCapture() { logging::unsubscribe(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages of that level beginning with the prefix; spins the loop briefly first, since
    // records made on the database worker reach the sinks through the event loop.
    std::vector<std::string> messages(LogLevel level, std::string_view prefix = {}) {
        spinFor(20);
        std::vector<std::string> out;
        for (const LogRecord& r : records_) {
            if (r.level == level && r.message.starts_with(prefix)) out.push_back(r.message);
        }
        return out;
    }

private:
    std::string logger_;
    logging::SinkId sink_ = 0;
    std::vector<LogRecord> records_;
};

class OrderLifecycleFixture {
public:
    static constexpr const char* kDevice = "dev-1";

    OrderLifecycleFixture() {
        bus.listen(&context, [this](const WsMessage& m) { messages.push_back(m); });
    }

    DateTime now() const { return clock.now(); }
    DateTime ago(std::chrono::seconds s) const { return clock.now().addSeconds(-s.count()); }

    // An empty dine-in order of this device, created and last changed an hour ago.
    Order order(const std::string& id, OrderStatus status = OrderStatus::confirmed) const {
        Order o;
        o.id = id;
        o.orderNumber = "001";
        o.deviceId = kDevice;
        o.status = status;
        o.createdAt = ago(std::chrono::hours(1));
        o.updatedAt = o.createdAt;
        return o;
    }
    static OrderItem item(const std::string& id, const std::string& productId,
                          std::int64_t quantity, std::optional<double> weight = std::nullopt) {
        OrderItem i;
        i.id = id;
        i.productId = productId;
        i.productName = productId;
        i.quantity = quantity;
        i.weight = weight;
        return i;
    }

    // Stored at version 1 without a status event, as if created long ago.
    void seed(const Order& o) {
        database.run([o](db::Db& c) { db::OrdersDao{}.insertNew(c, o); });
    }
    void seedProduct(const std::string& id, std::optional<double> stock, bool tracked) {
        Product p;
        p.id = id;
        p.deviceId = kDevice;
        p.name = id;
        p.categoryId = "cat";
        p.stock = stock;
        p.trackStock = tracked;
        database.run([p](db::Db& c) { db::ProductsDao{}.upsert(c, p); });
    }
    void pay(const std::string& paymentId, const std::string& orderId, double amount,
             std::optional<std::string> sessionId = std::nullopt) {
        Payment p;
        p.id = paymentId;
        p.deviceId = kDevice;
        p.orderId = orderId;
        p.amount = amount;
        p.cashierSessionId = std::move(sessionId);
        p.createdAt = now();
        database.run([p](db::Db& c) { db::PaymentsDao{}.upsert(c, p); });
    }
    // A live lock of another device (and employee) on the order, for the next ten minutes.
    void lockByOtherDevice(const std::string& orderId) {
        database.run([this, orderId](db::Db& c) {
            db::OrderLocksDao{clock}.acquire(c, orderId, "dev-other", std::string("emp-other"),
                                             false, std::chrono::minutes(10));
        });
    }

    Order stored(const std::string& id) {
        return *database.run([id](db::Db& c) { return db::OrdersDao{}.findById(c, id); });
    }
    std::int64_t version(const std::string& id) {
        return *database.run([id](db::Db& c) { return db::OrdersDao{}.currentVersion(c, id); });
    }
    std::vector<db::OrderStatusEventRow> history(const std::string& id) {
        return database.run([id](db::Db& c) { return db::OrderStatusEventsDao{}.historyOf(c, id); });
    }
    std::vector<db::OutboxEntryRow> outbox() {
        return database.run([](db::Db& c) { return db::OutboxDao{}.pending(c, 1000); });
    }
    std::optional<double> stockOf(const std::string& productId) {
        return database.run([productId](db::Db& c) {
            return db::ProductsDao{}.findById(c, productId)->stock;
        });
    }
    // The bus messages of one type emitted so far (the bus delivers later: spins first).
    std::vector<WsMessage> emitted(std::string_view type) {
        spinFor(20);
        std::vector<WsMessage> out;
        for (const WsMessage& m : messages) {
            if (m.type == type) out.push_back(m);
        }
        return out;
    }

    OrderWriteResult changeStatus(const std::string& orderId, OrderStatus target,
                                  std::int64_t expectedVersion, StatusChangeOptions options = {}) {
        return runTask(service.changeStatus(orderId, target, expectedVersion, kDevice,
                                            std::move(options)));
    }

    FixedClock clock{localAt(2026, 3, 10, 12, 0, 0)};
    TempDatabase database{db::appSchemaHooks()};
    EventBus bus;
    QObject context;
    std::vector<WsMessage> messages;
    OrderWriteService service{database.db(), &bus, clock};
};

}  // namespace kelmor::test
