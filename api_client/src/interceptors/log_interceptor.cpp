#include "api_client/src/interceptors/log_interceptor.h"

#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger kLog{"cloud_client"};

}  // namespace

QCoro::Task<void> LogInterceptor::onRequest(CloudRequest& request) {
    kLog.fine("→ " + request.method + " " + request.path);
    co_return;
}

void LogInterceptor::onResponse(const CloudRequest& request, const CloudResponse& response) {
    kLog.fine("← " + std::to_string(response.status) + " " + request.path);
}

QCoro::Task<std::optional<CloudResponse>> LogInterceptor::onError(CloudClientError& error) {
    kLog.warning("✗ " + error.request().method + " " + error.request().path + ": " + error.what());
    co_return std::nullopt;
}

}  // namespace kelmor
