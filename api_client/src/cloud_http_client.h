// The HTTP client of the cloud API over QNetworkAccessManager: base URL, the three time-outs,
// JSON bodies and answers, the status rule (an answer below 500 is a response, anything else
// an error) and a chain of interceptors. TLS peers are always verified.
#pragma once

#include "api_client/src/cloud_client_error.h"
#include "api_client/src/cloud_request.h"

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudInterceptor;
struct CloudHttpTransport;  // the connection manager, shared with the requests in flight

struct CloudHttpOptions {
    std::string baseUrl;  // "https://host[:port][/prefix]"
    // Until the connection (and its TLS session) stands.
    std::chrono::milliseconds connectTimeout{10'000};
    // While the request is written and the peer takes no more of it.
    std::chrono::milliseconds sendTimeout{15'000};
    // From the request's last byte, and between answer bytes, while nothing arrives.
    std::chrono::milliseconds receiveTimeout{30'000};
    // PEM certificates trusted besides the process's default roots (which start-up extends
    // with the shipped ones). There is no way to switch verification off.
    std::string extraTrustRootsPem;
};

class CloudHttpClient {
public:
    // Throws std::invalid_argument when the base URL is not an absolute http(s) URL.
    explicit CloudHttpClient(CloudHttpOptions options,
                             std::vector<std::shared_ptr<CloudInterceptor>> interceptors = {});
    ~CloudHttpClient();
    CloudHttpClient(const CloudHttpClient&) = delete;
    CloudHttpClient& operator=(const CloudHttpClient&) = delete;

    const CloudHttpOptions& options() const;

    // Sends the request through the chain. The result is the response of any status below
    // 500; everything else raises CloudClientError. Requests in flight finish even when the
    // client is destroyed first.
    QCoro::Task<CloudResponse> send(CloudRequest request);
    QCoro::Task<CloudResponse> get(std::string path, CloudRequestOptions options = {});
    QCoro::Task<CloudResponse> post(std::string path, nlohmann::ordered_json body,
                                    CloudRequestOptions options = {});

private:
    std::shared_ptr<CloudHttpTransport> transport_;
    std::vector<std::shared_ptr<CloudInterceptor>> interceptors_;
};

}  // namespace kelmor
