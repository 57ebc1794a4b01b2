/*
 * Writes requests and answers at fine level and errors as warnings, without changing any of them.
 */
#include "api_client/src/interceptors/log_interceptor.h"

#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger kCloudLog{"cloud_client"};

}  // namespace

QCoro::Task<void> LogInterceptor::onRequest(CloudRequest& request) {
    kCloudLog.fine("→ " + request.method + " " + request.path);
    co_return;
}

void LogInterceptor::onResponse(const CloudRequest& request, const CloudResponse& response) {
    kCloudLog.fine("← " + std::to_string(response.status) + " " + request.path);
}

// Returning none keeps the error going to the caller. An error that an earlier step resolved with
// a response does not arrive here.
QCoro::Task<std::optional<CloudResponse>> LogInterceptor::onError(CloudClientError& error) {
    kCloudLog.warning("✗ " + error.request().method + " " + error.request().path + ": " +
                      error.what());
    co_return std::nullopt;
}

}  // namespace kelmor
