#include "api_client/src/endpoints/auth_endpoint.h"

#include "api_client/src/cloud_client.h"
#include "api_client/src/endpoints/auth_exception.h"

namespace kelmor {

namespace {

TokenResponse tokensOf(const CloudResponse& r, const std::string& failure) {
    if (r.status != 200 || r.body.is_null())
        throw AuthException(r.status, failure + r.reasonPhrase);
    return TokenResponse::fromJson(r.body);
}

}  // namespace

AuthEndpoint::AuthEndpoint(std::shared_ptr<CloudClient> client, std::string basePath,
                           bool deviceSession)
    : client_(std::move(client)), basePath_(std::move(basePath)), deviceSession_(deviceSession) {}

QCoro::Task<TokenResponse> AuthEndpoint::login(std::string email, std::string password) const {
    OrderedJson body{{"email", std::move(email)},
                     {"password", std::move(password)},
                     {"deviceSession", deviceSession_}};
    QCoro::Task<CloudResponse> call = client_->http().post(basePath_ + "/login", std::move(body));
    const CloudResponse r = co_await std::move(call);
    co_return tokensOf(r, "Login failed: ");
}

QCoro::Task<TokenResponse> AuthEndpoint::refresh(std::string refreshToken) const {
    OrderedJson body{{"refreshToken", std::move(refreshToken)}};
    QCoro::Task<CloudResponse> call = client_->http().post(basePath_ + "/refresh", std::move(body));
    const CloudResponse r = co_await std::move(call);
    co_return tokensOf(r, "Refresh failed: ");
}

QCoro::Task<void> AuthEndpoint::logout(std::string refreshToken) const {
    OrderedJson body{{"refreshToken", std::move(refreshToken)}};
    QCoro::Task<CloudResponse> call = client_->http().post(basePath_ + "/logout", std::move(body));
    co_await std::move(call);
}

}  // namespace kelmor
