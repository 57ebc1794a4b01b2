// A sign-in that knows one e-mail and password and keeps its token in an in-memory token
// storage: enough for the LAN server to run and be tested before the cloud client exists.
#pragma once

#include "server/auth/auth_service.h"
#include "server/auth/in_memory_token_storage.h"

#include <QUuid>

#include <memory>
#include <stdexcept>

namespace kelmor {

class InMemoryAuthService : public AuthService {
public:
    InMemoryAuthService(std::shared_ptr<InMemoryTokenStorage> tokens, std::string email,
                        std::string password)
        : tokens_(std::move(tokens)), email_(std::move(email)), password_(std::move(password)) {}

    QCoro::Task<void> login(std::string email, std::string password) override {
        if (email != email_ || password != password_ || email_.empty()) {
            throw std::runtime_error("invalid credentials");
        }
        tokens_->setAccessToken(newToken());
        co_return;
    }
    QCoro::Task<bool> refresh() override {
        const auto current = co_await tokens_->readAccessToken();
        if (!current) co_return false;
        tokens_->setAccessToken(newToken());
        co_return true;
    }
    QCoro::Task<void> logout() override {
        tokens_->setAccessToken(std::nullopt);
        co_return;
    }

private:
    static std::string newToken() {
        return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    }
    std::shared_ptr<InMemoryTokenStorage> tokens_;
    std::string email_;
    std::string password_;
};

}  // namespace kelmor
