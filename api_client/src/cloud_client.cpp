#include "api_client/src/cloud_client.h"

#include "api_client/src/auth/token_storage.h"
#include "api_client/src/interceptors/auth_interceptor.h"
#include "api_client/src/interceptors/log_interceptor.h"

namespace kelmor {

CloudClient::CloudClient(CloudClientSettings settings, std::shared_ptr<TokenStorage> tokenStorage,
                         RefreshCallback onRefresh, BranchIdCallback readBranchId,
                         const Clock& clock) {
    std::vector<std::shared_ptr<CloudInterceptor>> chain{
        std::make_shared<AuthInterceptor>(std::move(tokenStorage), std::move(readBranchId),
                                          std::move(onRefresh), clock,
                                          std::move(settings.onSessionRejected)),
        std::make_shared<RetryInterceptor>(settings.http, settings.retry,
                                           std::move(settings.retryClientFactory)),
        std::make_shared<LogInterceptor>(),
    };
    http_ = std::make_unique<CloudHttpClient>(std::move(settings.http), std::move(chain));
}

QCoro::Task<CloudResponse> CloudClient::mutate(CloudWrite write) {
    CloudRequest request{.method = std::move(write.method),
                         .path = std::move(write.path),
                         .query = std::move(write.queryParameters),
                         .body = std::move(write.data)};
    // Without a key there is nothing to de-duplicate by; an empty key would make every keyless
    // write look like a repeat of the first one.
    if (!write.idempotencyKey.empty())
        request.headers.set("Idempotency-Key", std::move(write.idempotencyKey));
    for (const auto& [name, value] : write.extraHeaders.all())
        request.headers.set(name, value);
    request.flags.noRetry = write.disableRetry;
    return http_->send(std::move(request));
}

}  // namespace kelmor
