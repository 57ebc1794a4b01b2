// Token storage in memory: what a signed-out server holds until tokens are set.
#pragma once

#include "server/auth/token_storage.h"

namespace kelmor {

// QCoro 0.8 moves from an lvalue given to co_return, so members are returned as copies.
class InMemoryTokenStorage : public TokenStorage {
public:
    QCoro::Task<std::optional<std::string>> readAccessToken() override {
        co_return std::optional<std::string>(accessToken_);
    }
    QCoro::Task<std::optional<DateTime>> readAccessExpiry() override {
        co_return std::optional<DateTime>(accessExpiry_);
    }

    QCoro::Task<void> clear() override {
        accessToken_.reset();
        accessExpiry_.reset();
        co_return;
    }

    void setAccessToken(std::optional<std::string> token, std::optional<DateTime> expiry = {}) {
        accessToken_ = std::move(token);
        accessExpiry_ = expiry;
    }

private:
    std::optional<std::string> accessToken_;
    std::optional<DateTime> accessExpiry_;
};

}  // namespace kelmor
