// The one client of the cloud API: an HTTP client whose chain adds the bearer token and the
// branch (refreshing the token shortly before it expires, and once after a 401 before sending
// the request again), retries transient failures and logs every call; and `mutate`, the write
// call with an "Idempotency-Key".
#pragma once

#include "api_client/src/cloud_http_client.h"
#include "api_client/src/interceptors/retry_interceptor.h"
#include "core/utils/clock.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>

namespace kelmor {

class TokenStorage;

struct CloudClientSettings {
    CloudHttpOptions http;  // base URL, time-outs, extra trust roots
    RetryPolicy retry;
    CloudClientFactory retryClientFactory;  // empty: a plain client
    // Called once the client cleared the tokens because a request was still refused with 401
    // after a refresh: the cloud session is over.
    std::function<void()> onSessionRejected;
};

// One write to the cloud.
struct CloudWrite {
    std::string method;  // "POST", "PUT", "PATCH", "DELETE"
    std::string path;    // relative to the base URL
    std::string idempotencyKey;
    nlohmann::ordered_json data;  // the body; null for none
    CloudParams queryParameters;
    CloudHeaders extraHeaders;  // set over the key: an "Idempotency-Key" here replaces it
    bool disableRetry = false;
};

class CloudClient {
public:
    using RefreshCallback = std::function<QCoro::Task<bool>()>;
    using BranchIdCallback = std::function<std::string()>;

    // `onRefresh` stores a new access token and answers whether it did; `readBranchId`
    // answers the selected branch id, "" when none. Throws std::invalid_argument for an
    // unusable base URL or trust-root text.
    CloudClient(CloudClientSettings settings, std::shared_ptr<TokenStorage> tokenStorage,
                RefreshCallback onRefresh, BranchIdCallback readBranchId,
                const Clock& clock = systemClock());

    // The configured client; endpoint classes send their reads through it.
    CloudHttpClient& http() { return *http_; }

    // Sends the write through the whole chain and answers the response whatever its status
    // below 500; the caller judges it. Statuses of 500 and more, time-outs and connection
    // failures raise CloudClientError after the retries (none with `disableRetry`).
    QCoro::Task<CloudResponse> mutate(CloudWrite write);

private:
    std::unique_ptr<CloudHttpClient> http_;
};

}  // namespace kelmor
