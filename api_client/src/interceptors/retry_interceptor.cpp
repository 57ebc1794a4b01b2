/*
 * Resends a failed request from inside onError until it succeeds, stops being retryable or uses up
 * its attempts. The attempt count travels in the request's flags, not in the interceptor, so
 * concurrent requests do not disturb each other. Each round waits first, then sends a copy on a
 * client from the factory.
 */
#include "api_client/src/interceptors/retry_interceptor.h"

#include "core/utils/logger.h"

#include <QCoroTimer>
#include <QTimer>

#include <algorithm>
#include <array>

namespace kelmor {

namespace {
const Logger kRetryLog{"api_client.retry"};
}  // namespace

RetryInterceptor::RetryInterceptor(CloudHttpOptions options, RetryPolicy policy,
                                   CloudClientFactory clientFactory)
    : options_(std::move(options)), policy_(std::move(policy)),
      clientFactory_(std::move(clientFactory)) {
    // An empty factory is replaced here, so onError can call it without a test.
    if (!clientFactory_) {
        clientFactory_ = [](const CloudHttpOptions& o) {
            return std::make_shared<CloudHttpClient>(o);
        };
    }
}

// Time-outs and connection failures qualify by their kind alone; any other error needs a response
// whose status is on the policy's list.
bool RetryInterceptor::isRetryable(const CloudClientError& error) const {
    switch (error.kind()) {
        case CloudErrorKind::connectTimeout:
        case CloudErrorKind::sendTimeout:
        case CloudErrorKind::receiveTimeout:
        case CloudErrorKind::connectionFailure: return true;
        default: break;
    }
    const auto& response = error.response();
    return response && std::ranges::find(policy_.retryableStatuses, response->status) !=
                           policy_.retryableStatuses.end();
}

// POST and PATCH pass too, so a request that changes data can be sent more than once. The
// comparison is case-sensitive: "get" does not pass.
bool RetryInterceptor::isMethodSafe(std::string_view method) {
    constexpr std::array<std::string_view, 7> kMethods = {"GET",    "HEAD", "OPTIONS", "PUT",
                                                          "DELETE", "POST", "PATCH"};
    return std::ranges::find(kMethods, method) != kMethods.end();
}

std::chrono::milliseconds RetryInterceptor::delayFor(int attempt) const {
    using std::chrono::milliseconds;
    const milliseconds cap = std::max(policy_.maxDelay, milliseconds{0});
    milliseconds delay = std::max(policy_.baseDelay, milliseconds{0});
    // Stops doubling at the cap, which keeps a large attempt number from overflowing. With 500 ms
    // and a cap of 10,000 ms, attempt 4 gives 8,000 and attempt 5 reaches 16,000, cut to 10,000.
    // Negative settings count as 0.
    for (int i = 0; i < attempt && delay < cap; ++i)
        delay *= 2;
    return std::min(delay, cap);
}

QCoro::Task<std::optional<CloudResponse>> RetryInterceptor::onError(CloudClientError& error) {
    while (true) {
        const CloudRequest& failed = error.request();
        const int attempt = failed.flags.retryAttempt;
        // With maxRetries 3, attempts 0, 1 and 2 are sent again, and an error whose request
        // carries 3 is passed on.
        if (failed.flags.noRetry || !isRetryable(error) || attempt >= policy_.maxRetries ||
            !isMethodSafe(failed.method)) {
            co_return std::nullopt;
        }
        const std::chrono::milliseconds delay = delayFor(attempt);
        kRetryLog.fine("Retry " + std::to_string(attempt + 1) + "/" +
                       std::to_string(policy_.maxRetries) + " after " +
                       std::to_string(delay.count()) + "ms: " + failed.method + " " + failed.path);
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(delay);
        // Suspends only this coroutine; the event loop keeps running during the delay.
        co_await wait;

        CloudRequest again = failed;
        again.flags.retryAttempt = attempt + 1;
        const std::shared_ptr<CloudHttpClient> client = clientFactory_(options_);
        try {
            co_return co_await client->send(std::move(again));
        } catch (const CloudClientError& next) {
            // Overwrites the caller's error, so the next round judges the newest failure, and
            // later steps see that one if the retries run out. Other exception types leave the
            // loop at once.
            error = next;
        }
    }
}

}  // namespace kelmor
