// The failure of one cloud request as the HTTP client reports it: no answer in time, no
// connection, an answer of 500 or more, or an answer that cannot be read. The message never
// carries a header value or a body.
#pragma once

#include "api_client/src/cloud_request.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor {

enum class CloudErrorKind {
    connectTimeout,
    sendTimeout,
    receiveTimeout,
    connectionFailure,
    badAnswer,  // an answer whose status the status rule refuses (500 and more)
    cancelled,
    other,
};

const char* cloudErrorKindName(CloudErrorKind kind);

class CloudClientError : public std::runtime_error {
public:
    CloudClientError(CloudErrorKind kind, std::string message, CloudRequest request,
                     std::optional<CloudResponse> response = std::nullopt)
        : std::runtime_error(message), kind_(kind), request_(std::move(request)),
          response_(std::move(response)) {}

    CloudErrorKind kind() const { return kind_; }
    // The request as it was sent (headers added by the interceptors included).
    const CloudRequest& request() const { return request_; }
    // The answer, when there was one.
    const std::optional<CloudResponse>& response() const { return response_; }

private:
    CloudErrorKind kind_;
    CloudRequest request_;
    std::optional<CloudResponse> response_;
};

}  // namespace kelmor
