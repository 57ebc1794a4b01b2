// A cash movement on its way to the cloud.
#pragma once

#include "api_client/src/models/requests/create_cash_movement_request.h"
#include "core/models/cash_movement.h"

namespace kelmor {

class CashMovementWriteMapper {
public:
    static CreateCashMovementRequest toCreateRequest(const CashMovement& movement);
};

}  // namespace kelmor
