// A large ticket for the benchmarks: ten lines with two modifiers each, as a busy table orders.
#pragma once

#include "core/models/order.h"

#include <string>

namespace kelmor::bench {

// Builds one fixed dine-in order in memory, the same on each call apart from nothing random or
// clock-based: ids come from the loop index and times from literals. It is inline so that several
// benchmark sources can include the header without duplicate definitions.
inline Order largeOrder() {
    // The amounts fit together: ten line totals of 45100 make the subtotal 451000, and a 10
    // percent service charge of 45100 brings the total to 496100.
    Order order{.id = "7f0c2a4e-1d2b-4c3a-9e8f-0a1b2c3d4e5f",
                .orderNumber = "042",
                .deviceId = "pos-1",
                .orderType = OrderType::dineIn,
                .status = OrderStatus::preparing,
                .createdAt = *DateTime::tryParseIso("2024-03-01T10:00:00.123Z"),
                .updatedAt = *DateTime::tryParseIso("2024-03-01T10:05:00.456"),
                .tableId = "t-12",
                .subtotal = 451000.0,
                .total = 496100.0,
                .serviceCharge = 45100.0,
                .guestCount = 4};
    for (int i = 0; i < 10; ++i) {
        // One unit at 42000 plus modifiers of 3000 and 100 gives 45100.
        order.items.push_back(OrderItem{
            .id = "line-" + std::to_string(i),
            .productId = "product-" + std::to_string(i),
            .productName = "Palov with extras",
            .unitPrice = 42000.0,
            .quantity = 1 + i % 3,
            .totalPrice = 45100.0,
            .modifiers = {SelectedModifier{"g1", "Extras", "o1", "Cheese", 3000.0},
                          SelectedModifier{"g2", "Size", "o2", "Big", 100.0}},
            .modifiersTotal = 3100.0,
            .firedQuantity = 1,
            .itemStatus = "COOKING",
            .createdAt = *DateTime::tryParseIso("2024-03-01T10:01:00.000"),
        });
    }
    return order;
}

}  // namespace kelmor::bench
