/*
 * Fetches the settings with one GET on the base path itself and returns the object without mapping
 * it to a type. No request options are given, so the call does not ask to skip the branch header.
 */
#include "api_client/src/endpoints/settings_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/endpoint_support_p.h"

namespace kelmor {

SettingsEndpoint::SettingsEndpoint(std::shared_ptr<CloudClient> client, std::string basePath)
    : client_(std::move(client)), basePath_(std::move(basePath)) {}

QCoro::Task<OrderedJson> SettingsEndpoint::fetch() const {
    QCoro::Task<CloudResponse> call = client_->http().get(basePath_);
    const CloudResponse r = co_await std::move(call);
    const OrderedJson& body = endpoint::okBody(r, "Failed to load settings: ");
    // The task holds its own OrderedJson, so the result outlives the response.
    co_return endpoint::asObject(body, "settings");
}

}  // namespace kelmor
