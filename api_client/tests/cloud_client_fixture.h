// A cloud client pointed at a fake cloud on loopback, with time scaled down, tokens in memory
// and a refresh that asks the fake cloud the way the sign-in service does.
#pragma once

#include "api_client/src/auth/token_storage.h"
#include "api_client/src/cloud_client.h"
#include "api_client/src/models/token_response.h"
#include "core/utils/logger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_cloud.h"

#include <QTcpServer>

#include <memory>
#include <optional>
#include <string>

namespace kelmor::test {

class MemoryTokens : public TokenStorage {
public:
    QCoro::Task<std::optional<std::string>> readAccessToken() override {
        co_return std::optional<std::string>(token);
    }
    QCoro::Task<std::optional<DateTime>> readAccessExpiry() override {
        co_return std::optional<DateTime>(expiry);
    }
    QCoro::Task<void> clear() override {
        token.reset();
        expiry.reset();
        ++clears;
        co_return;
    }
    // A token that ends the given number of seconds from now.
    void set(std::string t, std::int64_t secondsLeft) {
        token = std::move(t);
        expiry = DateTime::now().addSeconds(secondsLeft);
    }

    std::optional<std::string> token;
    std::optional<DateTime> expiry;
    int clears = 0;
};

// Log records of every logger, FINE included, while it lives.
class AllLogLines {
public:
    AllLogLines() : previous_(logging::rootLevel()) {
        logging::setRootLevel(LogLevel::Fine);
        sink_ = logging::subscribe([this](const LogRecord& r) { records.push_back(r); });
    }
    ~AllLogLines() {
        logging::unsubscribe(sink_);
        logging::setRootLevel(previous_);
    }
    AllLogLines(const AllLogLines&) = delete;
    AllLogLines& operator=(const AllLogLines&) = delete;

    std::vector<std::string> of(const std::string& logger, LogLevel level) const {
        std::vector<std::string> out;
        for (const LogRecord& r : records) {
            if (r.logger == logger && r.level == level) out.push_back(r.message);
        }
        return out;
    }

    std::vector<LogRecord> records;

private:
    LogLevel previous_;
    logging::SinkId sink_ = 0;
};

inline quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A client of the cloud at `baseUrl` with a token that stays valid, the branch "branch-1", short
// time-outs and retries 10 ms apart: for tests of what is built on the client.
inline std::shared_ptr<CloudClient> quickCloudClient(const std::string& baseUrl) {
    auto tokens = std::make_shared<MemoryTokens>();
    tokens->set("token-1", 3600);
    CloudClientSettings s;
    s.http.baseUrl = baseUrl;
    s.http.connectTimeout = s.http.sendTimeout = s.http.receiveTimeout =
        std::chrono::milliseconds(2000);
    s.retry.baseDelay = std::chrono::milliseconds(10);
    return std::make_shared<CloudClient>(
        std::move(s), std::move(tokens), []() -> QCoro::Task<bool> { co_return false; },
        [] { return std::string("branch-1"); });
}

struct CloudClientFixture {
    FakeCloud cloud;
    std::shared_ptr<MemoryTokens> tokens = std::make_shared<MemoryTokens>();
    std::string branchId = "branch-1";
    int refreshCalls = 0;
    int retryClients = 0;
    std::unique_ptr<CloudClient> client;

    CloudClientFixture() {
        tokens->set("old-token", 3600);
        cloud.script("POST", "/api/v1/pos/auth/refresh",
                     {FakeAnswer::json(200, R"({"accessToken":"new-token",)"
                                            R"("refreshToken":"r-2","expiresIn":3600})")});
    }

    CloudClientSettings settings() {
        CloudClientSettings s;
        s.http.baseUrl = cloud.baseUrl();
        s.http.connectTimeout = std::chrono::milliseconds(2000);
        s.http.sendTimeout = std::chrono::milliseconds(2000);
        s.http.receiveTimeout = std::chrono::milliseconds(2000);
        s.retry.baseDelay = std::chrono::milliseconds(100);
        s.retryClientFactory = [this](const CloudHttpOptions& o) {
            ++retryClients;
            return std::make_shared<CloudHttpClient>(o);
        };
        return s;
    }

    CloudClient& make(std::optional<CloudClientSettings> s = std::nullopt) {
        client = std::make_unique<CloudClient>(
            s ? std::move(*s) : settings(), tokens, [this] { return refresh(); },
            [this] { return branchId; });
        return *client;
    }

    // What the sign-in service does: one call to the refresh path, the new token stored.
    QCoro::Task<bool> refresh() {
        ++refreshCalls;
        // GCC 12 cannot keep a string literal argument inside a co_await expression.
        QCoro::Task<CloudResponse> call = client->http().post(
            std::string("/api/v1/pos/auth/refresh"), OrderedJson{{"refreshToken", "r-1"}});
        const CloudResponse r = co_await std::move(call);
        if (r.status != 200) co_return false;
        const TokenResponse t = TokenResponse::fromJson(r.body);
        tokens->set(t.accessToken, t.expiresIn);
        co_return true;
    }

    CloudResponse get(const std::string& path, CloudRequestOptions options = {}) {
        return runTask(client->http().get(path, std::move(options)));
    }

    // The client's error for the call, or none when it answered.
    template <class Call> std::optional<CloudClientError> errorOf(Call&& call) {
        try {
            runTask(std::forward<Call>(call)());
        } catch (const CloudClientError& e) {
            return e;
        }
        return std::nullopt;
    }
};

}  // namespace kelmor::test
