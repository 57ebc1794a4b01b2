// A "table_status" outbox entry on its way to the cloud: the table's new status word.
#pragma once

#include "api_client/src/models/requests/status_update_requests.h"
#include "core/utils/json_fwd.h"

namespace kelmor {

class TableStatusWriteMapper {
public:
    // Reads "status", a TableStatus member name compared exactly. MapperRefusal "table_status
    // payload missing status" without a non-empty text there, "Unknown core TableStatus
    // <value>" for any other word.
    static UpdateTableStatusRequest fromOutboxPayload(const OrderedJson& payload);
};

}  // namespace kelmor
