// The signed-in account's profile and the organisation's branches.
#pragma once

#include "api_client/src/models/branch_dto.h"
#include "api_client/src/models/profile_dto.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

class ProfileEndpoint {
public:
    explicit ProfileEndpoint(std::shared_ptr<CloudClient> client,
                             std::string basePath = "/api/v1/pos");

    // Both go without the branch header. CloudCallFailed "Failed to load profile: " + status
    // unless 200 with a body; DecodingError when the profile does not read.
    QCoro::Task<ProfileDto> me() const;
    // "Failed to load branches: " + status likewise; one unreadable branch fails the list.
    QCoro::Task<std::vector<BranchDto>> branches() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
};

}  // namespace kelmor
