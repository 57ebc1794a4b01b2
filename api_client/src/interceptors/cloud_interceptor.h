// One step of the cloud client's interceptor chain. Requests pass the chain first to last before
// they are sent; answers and errors pass it in the same order afterwards.
#pragma once

#include "api_client/src/cloud_client_error.h"
#include "api_client/src/cloud_request.h"

#include <QCoroTask>

#include <optional>

namespace kelmor {

class CloudInterceptor {
public:
    virtual ~CloudInterceptor() = default;

    // May change the request (headers, flags) before it is sent.
    virtual QCoro::Task<void> onRequest(CloudRequest& request);
    // An answer that the status rule accepted.
    virtual void onResponse(const CloudRequest& request, const CloudResponse& response);
    // A request to send again, through the whole chain, in place of that answer; none keeps
    // the answer. The first step that names one wins.
    virtual QCoro::Task<std::optional<CloudRequest>> repeatAfter(const CloudRequest& request,
                                                                 const CloudResponse& response);
    // A response resolves the error: the caller receives it and later steps see neither the
    // error nor the response. None passes the error on; a step may replace it first.
    virtual QCoro::Task<std::optional<CloudResponse>> onError(CloudClientError& error);
};

}  // namespace kelmor
