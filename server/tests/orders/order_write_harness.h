// A real order write path for tests: the service over a temporary database with the whole
// schema, a fixed clock and an event bus whose messages are collected, plus the seeding and
// reading helpers the order tests share.
#pragma once

#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/models/payment.h"
#include "core/models/product.h"
#include "core/models/reservation.h"
#include "core/models/restaurant_table.h"
#include "core/models/shift.h"
#include "core/models/user.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/order_locks_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/schema_hooks.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/order_write_service.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/local_time.h"
#include "tests/support/temp_database.h"

#include <QObject>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

// The clock and the seeded rows share this instant. Noon leaves room on both sides, so rows seeded
// an hour earlier still fall on the same day.
inline const DateTime kOrderNoon = localAt(2024, 5, 1, 12);

// Prices each line at 10.0 a piece, so quantity 2 gives a total of 20.0. The product id comes from
// the line id (l1 gives p-l1), so lines with different ids name different products until a tweak
// gives them a common one.
inline OrderItem orderLine(const std::string& id, std::int64_t quantity,
                           const std::function<void(OrderItem&)>& tweak = {}) {
    OrderItem item{.id = id,
                   .productId = "p-" + id,
                   .productName = "Dish " + id,
                   .unitPrice = 10.0,
                   .quantity = quantity,
                   .totalPrice = 10.0 * static_cast<double>(quantity)};
    // The tweak runs last and can override any field, but the total is not worked out again if it
    // changes the quantity or the price. The default empty function tests false and is skipped.
    if (tweak) tweak(item);
    return item;
}

// Leaves number, table, waiter and session at the model's defaults unless the tweak sets them, and
// does not derive anything on the order from its items.
inline Order makeOrder(const std::string& id, OrderStatus status, std::vector<OrderItem> items = {},
                       const std::function<void(Order&)>& tweak = {}) {
    Order order{.id = id,
                .deviceId = "dev-1",
                .status = status,
                .items = std::move(items),
                .createdAt = kOrderNoon,
                .updatedAt = kOrderNoon};
    if (tweak) tweak(order);
    return order;
}

// The service is built from the database, the bus and the clock, so these are declared before it:
// members are constructed in declaration order and destroyed in reverse. Each harness has its own
// database, so a test that loops over cases creates one per case to keep them apart.
class OrderWriteHarness {
public:
    TempDatabase temp{db::appSchemaHooks()};
    FixedClock clock{kOrderNoon};
    EventBus bus;
    OrderWriteService service{temp.db(), &bus, clock};

    OrderWriteHarness() {
        // Messages land in messages_ when the event loop delivers them, not when the service
        // publishes, so tests read them through messages().
        bus.listen(&listener_, [this](const WsMessage& m) { messages_.push_back(m); });
        // Records of other loggers are dropped, which lets a test assert the exact number of lines
        // the order write service logged.
        sink_ = logging::subscribe([this](const LogRecord& r) {
            if (r.logger == "order_write_service") logs_.push_back(r);
        });
    }
    // The log callback captures this harness, so it has to be removed before logs_ is destroyed; a
    // later log line would otherwise write into a dead object.
    ~OrderWriteHarness() { logging::unsubscribe(sink_); }
    // The bus and log callbacks hold this object's address, and a copied sink id would be
    // unsubscribed twice, so the harness cannot be copied.
    OrderWriteHarness(const OrderWriteHarness&) = delete;
    OrderWriteHarness& operator=(const OrderWriteHarness&) = delete;

    // Runs the action on the temporary database and hands back its result. The helpers below use
    // it with the DAOs directly, so seeding and reading do not pass through the service under
    // test.
    template <typename F> auto run(F action) { return temp.run(std::move(action)); }

    // ---- seeding ----
    void seedOrder(const Order& order) {
        // The order goes straight to the DAO, past the service's numbering, session choice and
        // stock check, so a test can store exactly the number, status and times it needs.
        run([this, order](db::Db& c) { db::OrdersDao(clock).insertNew(c, order); });
    }
    // The session is a shift with open status, and its id is the value that later shows up as an
    // order's cashierSessionId. The device id decides whose drawer it is.
    void seedOpenSession(const std::string& id, const std::string& deviceId) {
        const Shift shift{.id = id,
                          .shiftNumber = "S-" + id,
                          .userId = "u-cashier",
                          .userName = "Cashier",
                          .startTime = kOrderNoon.addSeconds(-3600),
                          .status = ShiftStatus::open,
                          .deviceId = deviceId,
                          .createdAt = kOrderNoon,
                          .updatedAt = kOrderNoon};
        run([shift](db::Db& c) { db::ShiftsDao{}.upsert(c, shift); });
    }
    // The lock is asked for 120 seconds through a DAO that is given the harness clock. Without an
    // employee id the lock names just the device.
    void seedLock(const std::string& orderId, const std::string& deviceId,
                  std::optional<std::string> employeeId = std::nullopt) {
        run([this, orderId, deviceId, employeeId](db::Db& c) {
            db::OrderLocksDao(clock).acquire(c, orderId, deviceId, employeeId, false,
                                             std::chrono::seconds(120));
        });
    }
    // Permissions are stored as given, with nothing added. Passing active as false seeds a
    // deactivated employee, which the ownership check answers in the same way as an unknown one.
    void seedUser(const std::string& id, std::vector<std::string> permissions, bool active = true) {
        const User user{.id = id,
                        .deviceId = "server",
                        .name = "Name of " + id,
                        .isActive = active,
                        .permissions = std::move(permissions),
                        .createdAt = kOrderNoon,
                        .updatedAt = kOrderNoon};
        run([user](db::Db& c) { db::UsersDao{}.upsert(c, user); });
    }
    // The counter gives each payment its own id, so two payments for o1 become pay-o1-1 and
    // pay-o1-2 and the second upsert does not replace the first.
    void seedPayment(const std::string& orderId, double amount) {
        const Payment payment{.id = "pay-" + orderId + "-" + std::to_string(++payments_),
                              .deviceId = "dev-1",
                              .orderId = orderId,
                              .amount = amount,
                              .createdAt = kOrderNoon};
        run([payment](db::Db& c) { db::PaymentsDao{}.upsert(c, payment); });
    }
    // A missing stock value and a stock of 0.0 are different inputs, and trackStock is separate
    // from both: the stock check accepts an untracked product even at 0.0.
    void seedProduct(const std::string& id, std::optional<double> stock, bool trackStock) {
        Product product{.id = id, .deviceId = "server", .name = id, .categoryId = "cat"};
        product.stock = stock;
        product.trackStock = trackStock;
        run([product](db::Db& c) { db::ProductsDao{}.upsert(c, product); });
    }
    // Guests, waiter and the occupied time ten minutes before noon are filled whatever the status
    // is, so a test can tell whether a write kept or cleared them.
    void seedTable(const std::string& id, TableStatus status,
                   std::optional<std::string> currentOrderId) {
        const RestaurantTable table{.id = id,
                                    .deviceId = "server",
                                    .number = 1,
                                    .section = "hall",
                                    .status = status,
                                    .currentGuests = 4,
                                    .currentOrderId = std::move(currentOrderId),
                                    .waiterName = "Aziz",
                                    .occupiedAt = kOrderNoon.addSeconds(-600),
                                    .createdAt = kOrderNoon,
                                    .updatedAt = kOrderNoon};
        run([table](db::Db& c) { db::RestaurantTablesDao{}.upsert(c, table, 3); });
    }
    void seedReservation(const std::string& id, std::vector<std::string> tableIds,
                         std::string status = "seated") {
        const Reservation reservation{.id = id,
                                      .deviceId = "dev-1",
                                      .customerName = "Guest",
                                      .customerPhone = "+998",
                                      .date = kOrderNoon,
                                      .time = "12:00",
                                      .guestCount = 4,
                                      .tableIds = std::move(tableIds),
                                      .status = std::move(status),
                                      .createdAt = kOrderNoon,
                                      .updatedAt = kOrderNoon};
        run([reservation](db::Db& c) { db::ReservationsDao{}.upsert(c, reservation); });
    }
    // Makes every outbox insert of the entity type fail, as a full disk would.
    void failOutboxInsertsOf(const std::string& entityType) {
        run([entityType](db::Db& c) {
            // The trigger raises the error inside SQLite, so the code under test meets a real
            // failed statement in the middle of its work. The entity type is spliced into the SQL
            // and must not contain a quote. The trigger name is fixed, so call this once per
            // harness.
            c.executeScript("CREATE TRIGGER fail_outbox BEFORE INSERT ON outbox_entries WHEN "
                            "NEW.entity_type = '" +
                            entityType + "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
        });
    }

    // ---- reading ----
    std::optional<Order> order(const std::string& id) {
        return run([this, id](db::Db& c) { return db::OrdersDao(clock).findById(c, id); });
    }
    std::optional<std::int64_t> version(const std::string& id) {
        return run([this, id](db::Db& c) { return db::OrdersDao(clock).currentVersion(c, id); });
    }
    std::vector<db::OutboxEntryRow> outbox() {
        return run([this](db::Db& c) { return db::OutboxDao(clock).pending(c, 1000); });
    }
    std::vector<db::OrderStatusEventRow> statusEvents(const std::string& orderId) {
        return run([this, orderId](db::Db& c) {
            return db::OrderStatusEventsDao(clock).historyOf(c, orderId);
        });
    }
    std::optional<RestaurantTable> table(const std::string& id) {
        return run([id](db::Db& c) { return db::RestaurantTablesDao{}.findById(c, id); });
    }
    std::optional<Reservation> reservation(const std::string& id) {
        return run([id](db::Db& c) { return db::ReservationsDao{}.findById(c, id); });
    }
    // Gives one entry per order that listActive returns, with empty text for an order that has no
    // number, so the size still matches the number of orders.
    std::vector<std::string> orderNumbersOfDay() {
        std::vector<std::string> numbers;
        for (const Order& o : run([this](db::Db& c) { return db::OrdersDao(clock).listActive(c); }))
            numbers.push_back(o.orderNumber.value_or(""));
        return numbers;
    }

    // The bus messages so far, after letting the queued deliveries run.
    const std::vector<WsMessage>& messages() {
        // Deliveries are queued on the event loop, so it has to spin before the list is read. The
        // returned reference is to the live list, which later deliveries extend.
        spinFor(20);
        return messages_;
    }
    // The messages of one type.
    std::vector<WsMessage> messagesOf(std::string_view type) {
        // Goes through messages(), so the loop spins first, and copies the matches, so the result
        // stays as it is when more messages arrive.
        std::vector<WsMessage> out;
        for (const WsMessage& m : messages())
            if (m.type == type) out.push_back(m);
        return out;
    }
    // Does not spin the event loop: it filters what the sink has collected up to this call, in
    // order of arrival.
    std::vector<LogRecord> logsAt(LogLevel level) const {
        std::vector<LogRecord> out;
        for (const LogRecord& r : logs_)
            if (r.level == level) out.push_back(r);
        return out;
    }

private:
    QObject listener_;
    std::vector<WsMessage> messages_;
    std::vector<LogRecord> logs_;
    // The id that subscribe returned, kept so the destructor can remove that very sink.
    logging::SinkId sink_ = 0;
    int payments_ = 0;
};

// Parsing throws on text that is not valid JSON, so a malformed payload fails the calling test
// right here.
inline OrderedJson payloadOf(const db::OutboxEntryRow& row) {
    return OrderedJson::parse(row.payload);
}

}  // namespace kelmor::test
