/*
 * Builds the two order bodies the cloud takes, for creating an order and for replacing its items.
 * Both get their lines from linesOf, which calls itemToRequest per item, and both use
 * positiveDiscount, so lines and discounts follow the same rules on either way. A queued item
 * change is first read back into an Order and an OrderItemsChange, then goes through
 * toItemsRequest like a direct call.
 */
#include "sync_engine/src/mappers/order_write_mapper.h"

#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/mapper_json_p.h"
#include "sync_engine/src/mappers/mapper_refusal.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace kelmor {

namespace {

std::vector<CreateOrderItemRequest> linesOf(const Order& order) {
    std::vector<CreateOrderItemRequest> lines;
    lines.reserve(order.items.size());
    for (const OrderItem& item : order.items)
        lines.push_back(OrderWriteMapper::itemToRequest(item));
    return lines;
}

// A discount of 0 or less is left out of the body instead of being sent as a number.
std::optional<double> positiveDiscount(const Order& order) {
    if (order.discount > 0) return order.discount;
    return std::nullopt;
}

}  // namespace

CreateOrderRequest OrderWriteMapper::toCreateRequest(const Order& order,
                                                     std::string_view cashierSessionId,
                                                     std::string_view employeeId) {
    // An id of spaces alone counts as empty. The check uses a trimmed view, but the id is sent as
    // given; employeeId is not checked at all.
    if (trimWhitespace(cashierSessionId).empty()) {
        throw MissingCloudContext(
            "Order " + order.id +
            " has no cashier session; the cloud creates an order only under one");
    }
    // The delivery fee depends on the order type and not on its amount: a delivery order sends
    // even a fee of 0, and any other type sends none even when the order holds one.
    return CreateOrderRequest{
        .id = order.id,
        .orderType = std::string(orderTypeToWire(order.orderType)),
        .tableId = order.tableId,
        .reservationId = order.reservationId,
        .cashierSessionId = std::string(cashierSessionId),
        .employeeId = std::string(employeeId),
        .guestCount = order.guestCount,
        .customerId = order.customerId,
        .customerName = order.customerName,
        .customerPhone = order.customerPhone,
        .customerAddress = order.customerAddress,
        .notes = order.note,
        .label = order.label,
        .discountAmount = positiveDiscount(order),
        .deliveryFee = order.orderType == OrderType::delivery
                           ? std::optional<double>(order.deliveryFee)
                           : std::nullopt,
        .displayNumber = order.orderNumber,
        .createdAt = order.createdAt,
        .updatedAt = order.updatedAt,
        .items = linesOf(order),
    };
}

UpdateOrderItemsRequest OrderWriteMapper::toItemsRequest(const Order& order,
                                                         const OrderItemsChange& change) {
    // A value set in the change wins over the order's. This holds for a discountAmount of 0 too,
    // which is sent as 0, while an order's own discount of 0 is left out. The percent has no
    // fallback, as it is taken from the change alone.
    return UpdateOrderItemsRequest{
        .items = linesOf(order),
        .notes = change.notes ? change.notes : order.note,
        .discountPercent = change.discountPercent,
        .discountAmount = change.discountAmount ? change.discountAmount : positiveDiscount(order),
        .authorizedByEmployeeId = change.authorizedByEmployeeId,
        .cancellationReason = change.cancellationReason,
    };
}

UpdateOrderItemsRequest OrderWriteMapper::fromItemsOutboxPayload(const OrderedJson& payload) {
    // The payload's own kind is tested before the lookup, so an array or a bare text ends in the
    // same refusal as a missing "order".
    const OrderedJson* orderJson = payload.is_object() ? json::find(payload, "order") : nullptr;
    if (orderJson == nullptr || !orderJson->is_object()) {
        throw MapperRefusal("order_items payload missing \"order\" object");
    }
    const Order order = Order::fromJson(*orderJson);
    // Only three members are filled from the payload. Notes and discountAmount stay unset, so
    // toItemsRequest takes them from the order that was just read.
    OrderItemsChange change;
    // A percent that is not a number, such as "10" in quotes, is ignored and the change still goes
    // out, unlike the two text keys below.
    if (const auto it = payload.find("discountPercent"); it != payload.end() && it->is_number()) {
        change.discountPercent = it->get<double>();
    }
    change.authorizedByEmployeeId = mapper_json::optionalText(payload, "authorizedByEmployeeId");
    change.cancellationReason = mapper_json::optionalText(payload, "cancellationReason");
    return toItemsRequest(order, change);
}

// For a weighed line the total moves into the unit price: 0.35 kg with a totalPrice of 14700 goes
// as quantity 1 at 14700 with weight 0.35, and modifiersTotal is not added again. Any other line
// keeps its quantity and has the modifiers folded into the unit price: 3 pieces at 20000 with
// modifiersTotal 2500 go as 3 at 22500. Modifiers themselves travel as option ids only.
// weighPending ends with the first positive weight, even if pendingWeigh is still set; an absent
// weight counts as 0.
CreateOrderItemRequest OrderWriteMapper::itemToRequest(const OrderItem& item) {
    const bool weighed = item.isWeighted == true;
    std::vector<std::string> modifierIds;
    modifierIds.reserve(item.modifiers.size());
    for (const SelectedModifier& m : item.modifiers)
        modifierIds.push_back(m.optionId);
    return CreateOrderItemRequest{
        .productId = item.productId,
        .productName = item.productName,
        .quantity = weighed ? 1 : item.quantity,
        .unitPrice = weighed ? item.totalPrice : item.unitPrice + item.modifiersTotal,
        .notes = item.note,
        .variantId = item.variantId,
        .selectedModifierIds = std::move(modifierIds),
        .takeaway = item.takeaway,
        .guestNo = item.guestNo,
        .weight = weighed ? item.weight : std::nullopt,
        .weighPending = item.pendingWeigh && item.weight.value_or(0.0) <= 0.0,
        .comboId = item.comboId,
        .comboInstanceId = item.comboInstanceId,
        .comboName = item.comboName,
        .comboSlotId = item.comboSlotId,
        .listPrice = item.listPrice,
    };
}

}  // namespace kelmor
