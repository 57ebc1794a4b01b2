// Cashier sessions on their way to the cloud: the opening and the close of a session.
#pragma once

#include "api_client/src/models/requests/close_session_request.h"
#include "api_client/src/models/requests/open_session_request.h"
#include "core/models/shift.h"

namespace kelmor {

class SessionWriteMapper {
public:
    static OpenSessionRequest toOpenRequest(const Shift& shift);
    // MapperRefusal "Shift <id> closing without actualCash — cloud talab qiladi" for a shift
    // without counted cash (0 is counted cash).
    static CloseSessionRequest toCloseRequest(const Shift& shift);
};

}  // namespace kelmor
