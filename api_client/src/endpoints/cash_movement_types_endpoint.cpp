/*
 * Reads the cash movement types through the shared list helper, passing basePath_ a second time as
 * the refused path, so that a 401 or 403 raises CloudRefusedException and not the general
 * CloudCallFailed.
 */
#include "api_client/src/endpoints/cash_movement_types_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"

namespace kelmor {

CashMovementTypesEndpoint::CashMovementTypesEndpoint(std::shared_ptr<CloudClient> client,
                                                     std::string basePath)
    : client_(std::move(client)), basePath_(std::move(basePath)) {}

QCoro::Task<std::vector<CashMovementType>> CashMovementTypesEndpoint::list() const {
    return endpoint::getObjectList<CashMovementType>(
        client_->http(), basePath_,
        "Failed to load cash movement types: ", &CashMovementType::fromJson, basePath_);
}

}  // namespace kelmor
