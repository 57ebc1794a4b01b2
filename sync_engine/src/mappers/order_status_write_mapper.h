// An "order_status" outbox entry on its way to the cloud: the payload the status change
// wrote, read back into the status body.
#pragma once

#include "api_client/src/models/requests/update_order_status_request.h"
#include "core/utils/json_fwd.h"

namespace kelmor {

class OrderStatusWriteMapper {
public:
    // Reads "toStatus" (an OrderStatus member name, letter case included), "cancellationReason",
    // "occurredAt" (an unreadable time is left out) and "recall". MapperRefusal "order_status
    // payload missing toStatus" without a non-empty text there, "Unknown core OrderStatus
    // <value>" for any other word; DecodingError for an optional key of another JSON kind.
    static UpdateOrderStatusRequest fromOutboxPayload(const OrderedJson& payload);
};

}  // namespace kelmor
