// Last step of the cloud client's chain: one line per request, answer and error on the logger
// "cloud_client". Lines name the method, the path and the status, never a header value, a
// query or a body (the sign-in body holds the password).
#pragma once

#include "api_client/src/interceptors/cloud_interceptor.h"

namespace kelmor {

class LogInterceptor : public CloudInterceptor {
public:
    QCoro::Task<void> onRequest(CloudRequest& request) override;
    void onResponse(const CloudRequest& request, const CloudResponse& response) override;
    QCoro::Task<std::optional<CloudResponse>> onError(CloudClientError& error) override;
};

}  // namespace kelmor
