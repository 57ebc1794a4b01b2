/*
 * Reads the staff through the shared list helper without naming a refused path, so a 401 or 403
 * ends in CloudCallFailed like other unaccepted statuses.
 */
#include "api_client/src/endpoints/employees_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"

namespace kelmor {

EmployeesEndpoint::EmployeesEndpoint(std::shared_ptr<CloudClient> client, std::string basePath)
    : client_(std::move(client)), basePath_(std::move(basePath)) {}

QCoro::Task<std::vector<EmployeeDto>> EmployeesEndpoint::list() const {
    return endpoint::getObjectList<EmployeeDto>(
        client_->http(), basePath_, "Failed to load employees: ", &EmployeeDto::fromJson);
}

}  // namespace kelmor
