// The kinds of cash movement configured in the back office.
#pragma once

#include "core/models/cash_movement_type.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

class CashMovementTypesEndpoint {
public:
    explicit CashMovementTypesEndpoint(std::shared_ptr<CloudClient> client,
                                       std::string basePath = "/api/v1/pos/cash-movement-types");

    // CloudRefusedException for 401 and 403; CloudCallFailed "Failed to load cash movement
    // types: " + status unless 200 with a body; one unreadable type fails the list.
    QCoro::Task<std::vector<CashMovementType>> list() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
};

}  // namespace kelmor
