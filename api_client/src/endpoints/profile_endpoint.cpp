/*
 * Reads the signed-in profile and the branch list with GET calls under one base path, both with
 * the same options that leave out the branch header. The answers go through the endpoint helpers,
 * which check the status and the shape of the body before a DTO is built from it.
 */
#include "api_client/src/endpoints/profile_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"

namespace kelmor {

namespace {

CloudRequestOptions withoutBranch() {
    CloudRequestOptions options;
    options.flags.skipBranchHeader = true;
    return options;
}

}  // namespace

ProfileEndpoint::ProfileEndpoint(std::shared_ptr<CloudClient> client, std::string basePath)
    : client_(std::move(client)), basePath_(std::move(basePath)) {}

QCoro::Task<ProfileDto> ProfileEndpoint::me() const {
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_ + "/me", withoutBranch());
    // The response stays a named local until the co_return, because `body` may refer to data
    // inside it.
    const CloudResponse r = co_await std::move(call);
    const OrderedJson& body = endpoint::okBody(r, "Failed to load profile: ");
    co_return ProfileDto::fromJson(endpoint::asObject(body, "profile"));
}

QCoro::Task<std::vector<BranchDto>> ProfileEndpoint::branches() const {
    // No coroutine of its own: the helper's task is handed straight to the caller, with
    // BranchDto::fromJson reading each element.
    return endpoint::getObjectList<BranchDto>(client_->http(), basePath_ + "/branches",
                                              "Failed to load branches: ", &BranchDto::fromJson,
                                              std::nullopt, withoutBranch());
}

}  // namespace kelmor
