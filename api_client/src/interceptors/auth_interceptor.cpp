/*
 * Puts credentials on outgoing requests and answers a 401 with one repeat. Both onRequest and
 * repeatAfter go through refreshOnce, which keeps at most one refresh running and lets the others
 * wait for its result. The token storage is the link between them: a refresh reports only success
 * or failure, and the new token is read back from the storage afterwards. The code suspends at
 * each storage read, so `running_` and `finishedRefreshes_` tell what happened in the meantime.
 */
#include "api_client/src/interceptors/auth_interceptor.h"

#include "api_client/src/auth/token_storage.h"
#include "core/utils/logger.h"

#include <QCoroFuture>
#include <QPromise>

#include <array>

namespace kelmor {

namespace {
const Logger kLog{"cloud_client"};

constexpr std::array<std::string_view, 6> kSignInPaths = {
    "/api/v1/pos/auth/login",   "/api/v1/pos/auth/refresh", "/api/v1/kds/auth/login",
    "/api/v1/kds/auth/refresh", "/api/v1/admin/auth/login", "/api/v1/admin/auth/refresh",
};
// A token this close to its expiry is refreshed before it is used.
constexpr std::int64_t kRefreshMarginSeconds = 30;
}  // namespace

// The clock is kept by reference and must outlive the interceptor. Storage and callbacks may be
// empty; they are tested before use.
AuthInterceptor::AuthInterceptor(std::shared_ptr<TokenStorage> tokens, BranchId readBranchId,
                                 Refresh onRefresh, const Clock& clock, Rejected onRejected)
    : tokens_(std::move(tokens)), readBranchId_(std::move(readBranchId)),
      onRefresh_(std::move(onRefresh)), clock_(clock), onRejected_(std::move(onRejected)) {}

bool AuthInterceptor::isSignInPath(std::string_view path) {
    for (std::string_view p : kSignInPaths) {
        // Matches anywhere in the path, so a prefix in front or a query behind does not hide a
        // sign-in call.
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
        // With an expiry of 12:00:00 the token counts as near its end once the clock is past
        // 11:59:30. An unknown expiry never starts a refresh here.
        const bool nearEnd =
            expiry && clock_.now().isAfter(expiry->addSeconds(-kRefreshMarginSeconds));
        // A refresh that ended while the expiry was read has already stored a new token.
        if (nearEnd && (running_ || finishedRefreshes_ == seen)) {
            QCoro::Task<bool> refreshing = refreshOnce();
            // The result is ignored on purpose of flow: after a failed refresh the request still
            // goes out with the stored token, and a 401 is then handled by repeatAfter.
            co_await std::move(refreshing);
        }
    }
    const std::optional<std::string> token = co_await tokens_->readAccessToken();
    if (token && !token->empty()) request.headers.set("Authorization", "Bearer " + *token);
    const std::string branch = readBranchId_ ? readBranchId_() : std::string();
    if (!request.flags.skipBranchHeader && !branch.empty())
        request.headers.set("X-Branch-Id", branch);
}

QCoro::Task<std::optional<CloudRequest>>
AuthInterceptor::repeatAfter(const CloudRequest& request, const CloudResponse& response) {
    if (response.status != 401 || isSignInPath(request.path) || !tokens_) co_return std::nullopt;
    if (request.flags.repeatedAfterRefresh) {
        kLog.warning("Refresh attempted but request still 401: clearing tokens");
        QCoro::Task<void> clearing = tokens_->clear();
        co_await std::move(clearing);
        if (onRejected_) onRejected_();
        co_return std::nullopt;
    }
    const std::string sentWith = request.headers.get("Authorization").value_or("");
    QCoro::Task<std::optional<std::string>> reading = tokens_->readAccessToken();
    std::optional<std::string> token = co_await std::move(reading);
    // If the request went out with token A and another refresh has stored B since, B is used at
    // once. A request sent without the header compares as an empty text, so any stored token
    // counts as new.
    const bool replaced = token && !token->empty() && "Bearer " + *token != sentWith;
    if (!replaced) {
        if (!onRefresh_) co_return std::nullopt;
        QCoro::Task<bool> refreshing = refreshOnce();
        const bool refreshed = co_await std::move(refreshing);
        // A failed refresh keeps the 401 as the answer and leaves the tokens in place; they are
        // cleared only when a repeated request is refused.
        if (!refreshed) co_return std::nullopt;
        QCoro::Task<std::optional<std::string>> rereading = tokens_->readAccessToken();
        token = co_await std::move(rereading);
        if (!token || token->empty()) co_return std::nullopt;
    }
    // The copy still carries the old Authorization header; onRequest replaces it when the repeat
    // passes the chain. The first flag limits this to one repeat, and the zeroed attempt count
    // gives the repeat its full set of retries.
    CloudRequest again = request;
    again.flags.repeatedAfterRefresh = true;
    again.flags.skipProactiveRefresh = true;
    again.flags.retryAttempt = 0;
    co_return again;
}

QCoro::Task<bool> AuthInterceptor::refreshOnce() {
    if (running_) {
        // Copied out of the member, because the running refresh resets `running_` before this wait
        // ends.
        const QFuture<bool> running = *running_;
        const bool shared = co_await running;
        co_return shared;
    }
    QPromise<bool> done;
    // Set before onRefresh_ is called, so that a request arriving while the refresh is suspended
    // finds it and joins.
    running_ = done.future();
    done.start();
    bool refreshed = false;
    // An exception becomes a plain false, so the future is finished in any case and no waiter
    // hangs.
    try {
        QCoro::Task<bool> refreshing = onRefresh_();
        refreshed = co_await std::move(refreshing);
    } catch (const std::exception& e) {
        kLog.warning("Token refresh failed", e.what());
    } catch (...) {
        kLog.warning("Token refresh failed");
    }
    // The state is settled before the future finishes: a resumed waiter then sees no refresh
    // running and may start a new one if it needs to.
    ++finishedRefreshes_;
    running_.reset();
    done.addResult(refreshed);
    done.finish();
    co_return refreshed;
}

}  // namespace kelmor
