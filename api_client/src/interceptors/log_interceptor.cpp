#include "api_client/src/interceptors/log_interceptor.h"

#include "core/utils/logger.h"

namespace kelmor {

namespace {
const Logger& log() {
    static const Logger logger{"cloud_client"};
    return logger;
}
}  // namespace

QCoro::Task<void> LogInterceptor::onRequest(CloudRequest& request) {
    log().fine("→ " + request.method + " " + request.path);
    co_return;
}

void LogInterceptor::onResponse(const CloudRequest& request, const CloudResponse& response) {
    log().fine("← " + std::to_string(response.status) + " " + request.path);
}

QCoro::Task<std::optional<CloudResponse>> LogInterceptor::onError(CloudClientError& error) {
    log().warning("✗ " + error.request().method + " " + error.request().path + ": " + error.what());
    co_return std::nullopt;
}

}  // namespace kelmor
