// First step of the cloud client's chain: refreshes the access token shortly before it
// expires, then adds the bearer token and the selected branch to every request except the
// sign-in and refresh calls themselves.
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

    AuthInterceptor(std::shared_ptr<TokenStorage> tokens, BranchId readBranchId, Refresh onRefresh,
                    const Clock& clock = systemClock());

    QCoro::Task<void> onRequest(CloudRequest& request) override;

    // Whether the path is one of the sign-in and refresh calls, which go out untouched.
    static bool isSignInPath(std::string_view path);

private:
    QCoro::Task<void> refreshOnce();

    std::shared_ptr<TokenStorage> tokens_;
    BranchId readBranchId_;
    Refresh onRefresh_;
    const Clock& clock_;
    // Requests that find the token near its end together wait for one refresh.
    std::optional<QFuture<void>> running_;
    std::uint64_t finishedRefreshes_ = 0;
};

}  // namespace kelmor
