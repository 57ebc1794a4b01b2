/*
 * Reads a queued status change back into the cloud's status body. The target status is settled
 * first, from text to OrderStatus to the cloud's word, and either failure there throws
 * MapperRefusal before the other keys are read. Those keys are optional, and a missing "recall"
 * means false.
 */
#include "sync_engine/src/mappers/order_status_write_mapper.h"

#include "core/enums/enum_traits.h"
#include "core/enums/order_status.h"
#include "core/utils/json_values.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/mapper_json_p.h"
#include "sync_engine/src/mappers/mapper_refusal.h"

#include <nlohmann/json.hpp>

namespace kelmor {

UpdateOrderStatusRequest OrderStatusWriteMapper::fromOutboxPayload(const OrderedJson& payload) {
    // nonEmptyText makes a toStatus of another kind, such as 5, a refusal like a missing one, not
    // a DecodingError.
    const std::optional<std::string> toStatus = mapper_json::nonEmptyText(payload, "toStatus");
    if (!toStatus) throw MapperRefusal("order_status payload missing toStatus");
    const std::optional<OrderStatus> status = enumFromName<OrderStatus>(*toStatus);
    if (!status) throw MapperRefusal("Unknown core OrderStatus " + *toStatus);

    std::optional<DateTime> occurredAt;
    // Two levels of tolerance: tryParseIso leaves occurredAt empty for text that is no time, while
    // a value that is not text still throws in optionalText.
    if (const std::optional<std::string> text = mapper_json::optionalText(payload, "occurredAt")) {
        occurredAt = DateTime::tryParseIso(*text);
    }
    return UpdateOrderStatusRequest{
        .status = std::string(orderStatusToWire(*status)),
        .cancellationReason = mapper_json::optionalText(payload, "cancellationReason"),
        .occurredAt = occurredAt,
        .recall = mapper_json::optionalFlag(payload, "recall").value_or(false),
    };
}

}  // namespace kelmor
