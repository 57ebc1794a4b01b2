/*
 * Supplies defaults that leave the request unchanged, keep the answer and pass the error on, so a
 * derived step overrides only the hooks it needs.
 */
#include "api_client/src/interceptors/cloud_interceptor.h"

namespace kelmor {

QCoro::Task<void> CloudInterceptor::onRequest(CloudRequest&) {
    co_return;
}

void CloudInterceptor::onResponse(const CloudRequest&, const CloudResponse&) {}

QCoro::Task<std::optional<CloudRequest>> CloudInterceptor::repeatAfter(const CloudRequest&,
                                                                       const CloudResponse&) {
    co_return std::nullopt;
}

QCoro::Task<std::optional<CloudResponse>> CloudInterceptor::onError(CloudClientError&) {
    co_return std::nullopt;
}

}  // namespace kelmor
