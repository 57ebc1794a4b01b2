// Second step of the cloud client's chain: sends a request that met a time-out, a connection
// failure or a 500/502/503/504 answer again after 500 ms, 1 s and 2 s, on a separate client
// that runs none of the chain, with the headers exactly as first sent.
#pragma once

#include "api_client/src/cloud_http_client.h"
#include "api_client/src/interceptors/cloud_interceptor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kelmor {

struct RetryPolicy {
    int maxRetries = 3;
    std::chrono::milliseconds baseDelay{500};
    std::chrono::milliseconds maxDelay{10'000};
    // 408 and 429 are listed, but only answers of 500 and more arrive here as errors.
    std::vector<int> retryableStatuses{408, 429, 500, 502, 503, 504};
};

// Makes the client a retry is sent on; the default is a plain client without interceptors.
using CloudClientFactory = std::function<std::shared_ptr<CloudHttpClient>(const CloudHttpOptions&)>;

class RetryInterceptor : public CloudInterceptor {
public:
    RetryInterceptor(CloudHttpOptions options, RetryPolicy policy = {},
                     CloudClientFactory clientFactory = {});

    QCoro::Task<std::optional<CloudResponse>> onError(CloudClientError& error) override;

    bool isRetryable(const CloudClientError& error) const;
    static bool isMethodSafe(std::string_view method);
    // baseDelay × 2^attempt, within 0 … maxDelay.
    std::chrono::milliseconds delayFor(int attempt) const;

private:
    CloudHttpOptions options_;
    RetryPolicy policy_;
    CloudClientFactory clientFactory_;
};

}  // namespace kelmor
