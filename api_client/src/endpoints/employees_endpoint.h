// The branch's staff as the cloud lists it.
#pragma once

#include "api_client/src/models/employee_dto.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

class EmployeesEndpoint {
public:
    explicit EmployeesEndpoint(std::shared_ptr<CloudClient> client,
                               std::string basePath = "/api/v1/pos/employees");

    // CloudCallFailed "Failed to load employees: " + status unless 200 with a body; one
    // unreadable employee fails the list.
    QCoro::Task<std::vector<EmployeeDto>> list() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
};

}  // namespace kelmor
