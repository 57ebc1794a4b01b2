// Orders on their way to the cloud: a new order as its create body, an item change as the
// items body, and the "order_items" outbox payload read back into that body.
#pragma once

#include "api_client/src/models/requests/create_order_item_request.h"
#include "api_client/src/models/requests/create_order_request.h"
#include "api_client/src/models/requests/update_order_items_request.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/utils/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// The values an item change carries besides the order itself; absent ones come from the order.
struct OrderItemsChange {
    std::optional<std::string> authorizedByEmployeeId;
    std::optional<std::string> cancellationReason;
    std::optional<double> discountAmount;
    std::optional<double> discountPercent;
    std::optional<std::string> notes;
};

class OrderWriteMapper {
public:
    // MissingCloudContext naming the order when the session id is empty: the cloud keeps every
    // order under a cashier session, and one pushed without it would be stored wrong; the entry
    // waits until one is known (its payments wait behind it).
    static CreateOrderRequest toCreateRequest(const Order& order, std::string_view cashierSessionId,
                                              std::string_view employeeId);
    static UpdateOrderItemsRequest toItemsRequest(const Order& order,
                                                  const OrderItemsChange& change = {});
    // MapperRefusal `order_items payload missing "order" object` when "order" is not a JSON
    // object; DecodingError when the order does not read or a text key holds another kind.
    static UpdateOrderItemsRequest fromItemsOutboxPayload(const OrderedJson& payload);

    // One line as the cloud takes it: a weighed line is one unit priced at its total.
    static CreateOrderItemRequest itemToRequest(const OrderItem& item);
};

}  // namespace kelmor
