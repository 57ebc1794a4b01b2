#include "api_client/src/interceptors/auth_interceptor.h"

#include "api_client/src/auth/token_storage.h"
#include "core/utils/logger.h"

#include <QCoroFuture>
#include <QPromise>

#include <array>

namespace kelmor {

namespace {
const Logger kAuthLog{"cloud_client"};

constexpr std::array<std::string_view, 6> kSignInPaths = {
    "/api/v1/pos/auth/login",   "/api/v1/pos/auth/refresh", "/api/v1/kds/auth/login",
    "/api/v1/kds/auth/refresh", "/api/v1/admin/auth/login", "/api/v1/admin/auth/refresh",
};
// A token this close to its expiry is refreshed before it is used.
constexpr std::int64_t kRefreshMarginSeconds = 30;
}  // namespace

AuthInterceptor::AuthInterceptor(std::shared_ptr<TokenStorage> tokens, BranchId readBranchId,
                                 Refresh onRefresh, const Clock& clock)
    : tokens_(std::move(tokens)), readBranchId_(std::move(readBranchId)),
      onRefresh_(std::move(onRefresh)), clock_(clock) {}

bool AuthInterceptor::isSignInPath(std::string_view path) {
    for (std::string_view p : kSignInPaths) {
        if (path.find(p) != std::string_view::npos) return true;
    }
    return false;
}

QCoro::Task<void> AuthInterceptor::onRequest(CloudRequest& request) {
    // The refresh call itself passes here untouched, so a refresh never starts another.
    if (isSignInPath(request.path)) co_return;
    if (!tokens_) co_return;
    if (!request.flags.skipProactiveRefresh && onRefresh_) {
        const std::uint64_t seen = finishedRefreshes_;
        const std::optional<DateTime> expiry = co_await tokens_->readAccessExpiry();
        const bool nearEnd =
            expiry && clock_.now().isAfter(expiry->addSeconds(-kRefreshMarginSeconds));
        // A refresh that ended while the expiry was read has already stored a new token.
        if (nearEnd && (running_ || finishedRefreshes_ == seen)) co_await refreshOnce();
    }
    const std::optional<std::string> token = co_await tokens_->readAccessToken();
    if (token && !token->empty()) request.headers.set("Authorization", "Bearer " + *token);
    const std::string branch = readBranchId_ ? readBranchId_() : std::string();
    if (!request.flags.skipBranchHeader && !branch.empty())
        request.headers.set("X-Branch-Id", branch);
}

QCoro::Task<void> AuthInterceptor::refreshOnce() {
    if (running_) {
        const QFuture<void> running = *running_;
        co_await running;
        co_return;
    }
    QPromise<void> done;
    running_ = done.future();
    done.start();
    // The outcome is not examined: the request goes on with whatever token is stored now.
    try {
        co_await onRefresh_();
    } catch (const std::exception& e) {
        kAuthLog.warning("Token refresh failed", e.what());
    } catch (...) {
        kAuthLog.warning("Token refresh failed");
    }
    ++finishedRefreshes_;
    running_.reset();
    done.finish();
}

}  // namespace kelmor
