// First step of the cloud client's chain: refreshes the access token shortly before it
// expires, then adds the bearer token and the selected branch to every request except the
// sign-in and refresh calls themselves. A request the cloud refuses with 401 is sent once more
// after a refresh; refused again, the tokens are cleared and the session is over.
#pragma once

#include "api_client/src/interceptors/cloud_interceptor.h"
#include "core/utils/clock.h"

#include <QFuture>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class TokenStorage;

class AuthInterceptor : public CloudInterceptor {
public:
    using Refresh = std::function<QCoro::Task<bool>()>;
    using BranchId = std::function<std::string()>;
    using Rejected = std::function<void()>;

    // `onRejected` runs after the tokens were cleared because a request was still refused
    // with 401 after a refresh.
    AuthInterceptor(std::shared_ptr<TokenStorage> tokens, BranchId readBranchId, Refresh onRefresh,
                    const Clock& clock = systemClock(), Rejected onRejected = {});

    QCoro::Task<void> onRequest(CloudRequest& request) override;
    // A 401: one refresh, shared with the other requests refused meanwhile, then the request
    // again with the new token. A token already replaced since the request went out is used
    // without another refresh.
    QCoro::Task<std::optional<CloudRequest>> repeatAfter(const CloudRequest& request,
                                                         const CloudResponse& response) override;

    // Whether the path is one of the sign-in and refresh calls, which go out untouched.
    static bool isSignInPath(std::string_view path);

private:
    // Whether the refresh stored new tokens; callers arriving while one runs share it.
    QCoro::Task<bool> refreshOnce();

    std::shared_ptr<TokenStorage> tokens_;
    BranchId readBranchId_;
    Refresh onRefresh_;
    const Clock& clock_;
    Rejected onRejected_;
    // Requests that find the token near its end, or refused, together wait for one refresh.
    std::optional<QFuture<bool>> running_;
    std::uint64_t finishedRefreshes_ = 0;
};

}  // namespace kelmor
