/*
 * Converts a queued table status from the core enumeration's name to the cloud's word by way of
 * the enum member, refusing when the text is missing or names no member.
 */
#include "sync_engine/src/mappers/table_status_write_mapper.h"

#include "core/enums/enum_traits.h"
#include "core/enums/table_status.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/mapper_json_p.h"
#include "sync_engine/src/mappers/mapper_refusal.h"

namespace kelmor {

UpdateTableStatusRequest TableStatusWriteMapper::fromOutboxPayload(const OrderedJson& payload) {
    const std::optional<std::string> text = mapper_json::nonEmptyText(payload, "status");
    if (!text) throw MapperRefusal("table_status payload missing status");
    // Going through the enum keeps cloud words out: "free" becomes AVAILABLE, but AVAILABLE itself
    // is refused.
    const std::optional<TableStatus> status = enumFromName<TableStatus>(*text);
    if (!status) throw MapperRefusal("Unknown core TableStatus " + *text);
    return UpdateTableStatusRequest{.status = std::string(tableStatusToWire(*status))};
}

}  // namespace kelmor
