/*
 * Appends status events through the service over a temporary database and compares three views of
 * the same event: the returned record, the stored row and the JSON text kept in that row. A second
 * test builds a record by hand and pins its exact JSON text, so key order and explicit nulls are
 * part of what callers can rely on.
 */
#include "core/utils/json_text.h"
#include "server/features/orders/order_status_event_service.h"
#include "server/tests/orders/order_write_harness.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

TEST(OrderStatusEventService, AppendStoresTheRecordAndItsJson) {
    struct Case {
        const char* name;
        OrderStatus to;
        StatusEventOptions options;
        std::int64_t priority;
    };
    const std::vector<Case> cases = {
        {"creation", OrderStatus::confirmed, {.employeeId = "emp-1"}, 1},
        {"ready to payment shares the rank",
         OrderStatus::paymentWaiting,
         {.fromStatus = OrderStatus::ready},
         3},
        {"reported by the cloud",
         OrderStatus::cancelled,
         {.fromStatus = OrderStatus::completed, .cloudLsn = 42},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderWriteHarness h;
        int ids = 0;
        // Ids come from the injected generator, which counts up from zero, so the first append of
        // each case gets ev-1. The generator captures ids by reference, so the counter is declared
        // before the service.
        OrderStatusEventService service(h.temp.db(), h.clock,
                                        [&] { return "ev-" + std::to_string(++ids); });
        const auto record = runTask(service.append("dev-1", "o1", c.to, c.options));
        EXPECT_EQ(record.id, "ev-1");
        EXPECT_EQ(record.priority, c.priority);
        EXPECT_EQ(record.occurredAt, kOrderNoon);
        EXPECT_EQ(record.toStatus, enumName(c.to));
        // The record holds the status as text and the options hold the enum, so presence alone is
        // compared here; the row is matched to the record's text below.
        EXPECT_EQ(record.fromStatus.has_value(), c.options.fromStatus.has_value());

        const auto rows = h.statusEvents("o1");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].id, "ev-1");
        EXPECT_EQ(rows[0].fromStatus, record.fromStatus);
        EXPECT_EQ(rows[0].toStatus, record.toStatus);
        EXPECT_EQ(rows[0].priority, c.priority);
        EXPECT_EQ(rows[0].employeeId, c.options.employeeId);
        EXPECT_EQ(rows[0].cloudLsn, c.options.cloudLsn);
        EXPECT_EQ(rows[0].occurredAt, kOrderNoon);
        // Reading the stored JSON back must give an equal record, so a value lost in either
        // direction, such as cloudLsn 42 in the last case, fails here.
        EXPECT_EQ(OrderStatusEventRecord::fromJson(OrderedJson::parse(rows[0].rawJson)), record);
    }
}

TEST(OrderStatusEventService, JsonWritesEveryKeyInOrder) {
    const OrderStatusEventRecord record{.id = "ev-1",
                                        .orderId = "o1",
                                        .toStatus = "confirmed",
                                        .priority = 1,
                                        .deviceId = "dev-1",
                                        .occurredAt = kOrderNoon};
    // The text is compared, not the parsed value, so an unset optional must appear as null and may
    // not be left out.
    EXPECT_EQ(encodeJson(record.toJson()),
              "{\"id\":\"ev-1\",\"orderId\":\"o1\",\"fromStatus\":null,\"toStatus\":\"confirmed\","
              "\"priority\":1,\"deviceId\":\"dev-1\",\"employeeId\":null,\"cloudLsn\":null,"
              "\"occurredAt\":\"" +
                  kOrderNoon.toIsoString() + "\"}");
}

}  // namespace
}  // namespace kelmor::test
