// A day at the till through the order write service on a real database file, after which
// every entry it left in the cloud outbox must become its cloud body without a refusal: new
// orders and drafts confirmed later, item edits, every field patch, the status moves with a
// recall, the tables and reservations released when orders end. Writers added later (money,
// sessions, customers, reservations, floor plan) extend the day through `dayOfWrites`.
#include "server/tests/orders/order_lifecycle_fixture.h"
#include "server/tests/sync/outbox_entry_bodies.h"
#include "sync_engine/src/mappers/mapper_refusal.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelmor::test {
namespace {

constexpr const char* kWaiter = "u-waiter";
constexpr const char* kSession = "s-day";

// Taken by the order that will sit at it, as the tables route leaves it.
RestaurantTable occupiedTable(const std::string& id, std::int64_t number,
                              const std::string& orderId) {
    return RestaurantTable{.id = id,
                           .deviceId = "server",
                           .number = number,
                           .section = "hall",
                           .capacity = 4,
                           .status = TableStatus::occupied,
                           .currentOrderId = orderId,
                           .createdAt = kOrderNoon,
                           .updatedAt = kOrderNoon};
}

Order newOrder(const std::string& id, OrderStatus status, std::vector<OrderItem> items,
               const std::function<void(Order&)>& tweak = {}) {
    Order order = makeOrder(id, status, std::move(items), tweak);
    order.total = 0.0;
    for (const OrderItem& item : order.items)
        order.total += item.totalPrice;
    order.subtotal = order.total;
    return order;
}

class OutboxMappingDay : public ::testing::Test, public OrderLifecycleFixture {
protected:
    void SetUp() override {
        seedOpenSession(kSession, kDevice);
        seedUser("boss", {"orders.orders.edit", "orders.orders.delete"});
        putTable(occupiedTable("t1", 1, "o1"));
        putTable(occupiedTable("t2", 2, "o3"));
        putTable(occupiedTable("t3", 3, "o4"));
        seedReservation("r-one", {"t2"});
        seedReservation("r-two", {"t3", "t4"});
    }

    FieldPatchTarget patchOf(const std::string& orderId) {
        return {.orderId = orderId,
                .deviceId = kDevice,
                .expectedVersion = *version(orderId),
                .employeeId = kWaiter,
                .idempotencyKey = "idem-" + orderId + "-" + std::to_string(*version(orderId))};
    }
    OrderWriteResult move(const std::string& orderId, OrderStatus target,
                          StatusChangeOptions options = {}) {
        options.employeeId = kWaiter;
        return changeStatus(orderId, target, *version(orderId), std::move(options));
    }
    void create(const Order& order) {
        runTask(service.create(
            order, kDevice,
            {.employeeId = std::string(kWaiter), .idempotencyKey = "idem-create-" + order.id}));
    }

    // Everything the terminals and the server did in one day.
    void dayOfWrites() {
        // A dine-in order with a weighed line and a line with modifiers, edited under the
        // till's lock, patched field by field, recalled from the bill and finished.
        create(newOrder("o1", OrderStatus::confirmed,
                        {orderLine("w", 1,
                                   [](OrderItem& i) {
                                       i.isWeighted = true;
                                       i.weight = 0.75;
                                       i.pricePerKg = 1200.0;
                                       i.totalPrice = 900.0;
                                   }),
                         orderLine("m", 2,
                                   [](OrderItem& i) {
                                       i.modifiers = {SelectedModifier{
                                           .groupId = "g", .optionId = "cheese", .price = 5.0}};
                                       i.modifiersTotal = 5.0;
                                       i.totalPrice = 30.0;
                                   })},
                        [](Order& o) { o.tableId = "t1"; }));
        seedLock("o1", kDevice, std::string(kWaiter));
        runTask(service.patchItems("o1", kDevice, *version("o1"),
                                   {orderLine("m", 3,
                                              [](OrderItem& i) {
                                                  i.modifiersTotal = 5.0;
                                                  i.totalPrice = 45.0;
                                              })},
                                   {.employeeId = std::string(kWaiter),
                                    .authorizedByEmployeeId = std::string("boss"),
                                    .discountPercent = 10.0,
                                    .total = 45.0}));
        runTask(service.patchGuests(patchOf("o1"), 4));
        runTask(service.patchLabel(patchOf("o1"), std::string("VIP")));
        runTask(service.patchLabel(patchOf("o1"), std::nullopt));
        runTask(service.patchNotes(patchOf("o1"), std::string("tug'ilgan kun")));
        runTask(service.patchCustomer(patchOf("o1"), {.customerId = "c-1"}));
        runTask(service.patchWaiter(patchOf("o1"), std::string(kWaiter)));
        runTask(service.patchTable(patchOf("o1"), {.tableId = "t1"}));
        move("o1", OrderStatus::preparing);
        move("o1", OrderStatus::ready);
        move("o1", OrderStatus::paymentWaiting);
        move("o1", OrderStatus::confirmed);  // the bill was wrong: taken back
        move("o1", OrderStatus::completed);
        move("o1", OrderStatus::preparing, {.recall = true});  // one more dish after all

        // A takeaway draft confirmed later, and cancelled.
        create(newOrder("o2", OrderStatus::draft, {orderLine("a", 1)},
                        [](Order& o) { o.orderType = OrderType::takeaway; }));
        move("o2", OrderStatus::confirmed, {.idempotencyKey = "idem-confirm-o2"});
        move("o2", OrderStatus::cancelled, {.cancellationReason = "mijoz ketdi"});

        // Orders of reserved tables: one table completes its reservation, one of two tables
        // shrinks the other.
        create(newOrder("o3", OrderStatus::confirmed, {orderLine("b", 2)}, [](Order& o) {
            o.tableId = "t2";
            o.reservationId = "r-one";
        }));
        move("o3", OrderStatus::completed);
        create(newOrder("o4", OrderStatus::confirmed, {orderLine("c", 1)}, [](Order& o) {
            o.tableId = "t3";
            o.reservationId = "r-two";
        }));
        move("o4", OrderStatus::completed);

        // A kiosk order and a delivery with its fee.
        create(newOrder("o5", OrderStatus::confirmed, {orderLine("d", 1)},
                        [](Order& o) { o.orderType = OrderType::kiosk; }));
        create(newOrder("o6", OrderStatus::confirmed, {orderLine("e", 1)}, [](Order& o) {
            o.orderType = OrderType::delivery;
            o.deliveryFee = 0.0;
            o.customerAddress = "Chilonzor 5";
        }));
    }
};

TEST_F(OutboxMappingDay, EveryEntryMapsWithoutRefusal) {
    dayOfWrites();

    const std::vector<db::OutboxEntryRow> entries = outbox();
    std::map<std::string, std::vector<OrderedJson>> bodies;  // by entity type, in queue order
    std::set<std::string> forwarded;
    for (const db::OutboxEntryRow& entry : entries) {
        SCOPED_TRACE(entry.entityType + "|" + entry.entityId + " " + entry.payload);
        try {
            const std::optional<OrderedJson> body =
                outboxRequestBody(entry.entityType, payloadOf(entry), {}, clock);
            if (body) {
                bodies[entry.entityType].push_back(*body);
            } else {
                forwarded.insert(entry.entityType);
            }
        } catch (const MapperRefusal& e) {
            ADD_FAILURE() << "refused: " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "failed: " << e.what();
        }
    }

    const std::set<std::string> written = {"order",        "order_items",       "order_status",
                                           "order_guests", "order_label",       "order_notes",
                                           "table_status", "reservation_status"};
    for (const std::string& type : written)
        EXPECT_TRUE(bodies.contains(type)) << "the day wrote no " << type << " entry";
    EXPECT_EQ(forwarded, (std::set<std::string>{"order_customer", "order_waiter", "order_table",
                                                "reservation_tables"}));

    // A few bodies checked whole where the mapping has a rule of its own.
    ASSERT_EQ(bodies["order"].size(), 6u);
    const OrderedJson& firstOrder = bodies["order"][0];
    EXPECT_EQ(firstOrder["id"], "o1");
    EXPECT_EQ(firstOrder["cashierSessionId"], kSession);
    EXPECT_EQ(firstOrder["employeeId"], kWaiter);
    EXPECT_EQ(firstOrder["items"][0]["quantity"], 1);
    EXPECT_EQ(firstOrder["items"][0]["unitPrice"], 900.0);
    EXPECT_EQ(firstOrder["items"][1]["unitPrice"], 15.0);
    EXPECT_EQ(std::prev(firstOrder.end()).key(), "items");
    EXPECT_EQ(bodies["order"][1]["id"], "o2") << "a confirmed draft is created then";
    EXPECT_EQ(bodies["order"][4]["orderType"], "TAKEAWAY");
    EXPECT_EQ(bodies["order"][5]["deliveryFee"].dump(), "0.0");

    EXPECT_EQ(bodies["order_items"][0]["discountPercent"], 10.0);
    EXPECT_EQ(bodies["order_items"][0]["authorizedByEmployeeId"], "boss");
    EXPECT_EQ(bodies["order_label"].back().dump(), R"({"label":null})");

    std::vector<std::string> statuses;
    for (const OrderedJson& body : bodies["order_status"]) {
        std::string status = body["status"].get<std::string>();
        if (body.contains("cancellationReason"))
            status += " (" + body["cancellationReason"].get<std::string>() + ")";
        if (body.contains("recall")) status += body["recall"] == true ? " recall" : " recall=false";
        statuses.push_back(status);
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"IN_PROGRESS", "READY", "READY", "NEW recall", "COMPLETED",
                                        "IN_PROGRESS recall", "CANCELLED (mijoz ketdi)",
                                        "COMPLETED", "COMPLETED"}));
    for (const OrderedJson& body : bodies["order_status"]) {
        ASSERT_TRUE(body.contains("occurredAt"));
        EXPECT_EQ(body["occurredAt"].get<std::string>().back(), 'Z');
    }

    ASSERT_EQ(bodies["table_status"].size(), 3u) << "one per table freed";
    for (const OrderedJson& body : bodies["table_status"])
        EXPECT_EQ(body.dump(), R"({"status":"AVAILABLE"})");
    EXPECT_EQ(bodies["reservation_status"],
              std::vector<OrderedJson>{OrderedJson::parse(R"({"status":"COMPLETED"})")});
}

// The payloads the write path leaves are the pusher's only source: an order that reached the
// outbox without a cashier session waits for one (the push context's), never pushed without.
TEST_F(OutboxMappingDay, AnOrderWithoutSessionIsRefusedByName) {
    // A device without an open cashier session, while no drawer is open anywhere (one open
    // elsewhere would take the order).
    run([](db::Db& c) {
        Shift day = *db::ShiftsDao{}.findById(c, kSession);
        day.status = ShiftStatus::closed;
        db::ShiftsDao{}.upsert(c, day);
    });
    runTask(service.create(newOrder("o-lost", OrderStatus::confirmed, {orderLine("a", 1)}), "dev-2",
                           {.employeeId = std::string(kWaiter)}));
    const std::vector<db::OutboxEntryRow> entries = outbox();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].entityType, "order");
    try {
        outboxRequestBody(entries[0].entityType, payloadOf(entries[0]));
        ADD_FAILURE() << "mapped without a session";
    } catch (const MissingCloudContext& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Order o-lost has no cashier session; the cloud creates an order only under one");
    }
    const auto withContext = outboxRequestBody(entries[0].entityType, payloadOf(entries[0]),
                                               {.cashierSessionId = "s-2"});
    ASSERT_TRUE(withContext);
    EXPECT_EQ((*withContext)["cashierSessionId"], "s-2");
}

}  // namespace
}  // namespace kelmor::test
