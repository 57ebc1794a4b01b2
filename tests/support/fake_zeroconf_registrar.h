// A DNS-SD registrar that keeps its registrations in memory and fails the attempts a test
// scripts; it can also hold an attempt open until the test lets it finish.
#pragma once

#include "platform/zeroconf_registrar.h"
#include "server/core/async_latch.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kelmor::test {

class FakeZeroconfRegistrar final : public ZeroconfRegistrar {
public:
    // The next attempts fail with these texts, one each, in order; later ones succeed.
    void failNext(std::deque<std::string> errors) { failures_ = std::move(errors); }
    // While set, attempts wait for release() before they finish.
    void holdAttempts(bool hold) { hold_ = hold; }
    void release() {
        if (gate_) gate_->open();
        gate_.reset();
    }
    void failUnregister(std::optional<std::string> error) { unregisterFailure_ = std::move(error); }
    // Called at each successful registration (a test notes the time there).
    std::function<void(const ZeroconfService&)> onRegistered;

    QCoro::Task<ZeroconfRegistration> registerService(ZeroconfService service) override {
        ++attempts_;
        if (hold_) {
            if (!gate_) gate_ = std::make_shared<AsyncLatch>();
            auto gate = gate_;
            co_await gate->wait();
        }
        if (!failures_.empty()) {
            const std::string error = failures_.front();
            failures_.pop_front();
            throw ZeroconfError(error);
        }
        const ZeroconfRegistration id = nextId_++;
        if (onRegistered) onRegistered(service);
        active_.emplace(id, std::move(service));
        co_return id;
    }

    QCoro::Task<void> unregisterService(ZeroconfRegistration registration) override {
        ++unregisterCalls_;
        if (unregisterFailure_) throw ZeroconfError(*unregisterFailure_);
        active_.erase(registration);
        co_return;
    }

    int attempts() const { return attempts_; }
    int unregisterCalls() const { return unregisterCalls_; }
    const std::map<ZeroconfRegistration, ZeroconfService>& active() const { return active_; }

private:
    std::deque<std::string> failures_;
    std::optional<std::string> unregisterFailure_;
    bool hold_ = false;
    std::shared_ptr<AsyncLatch> gate_;
    std::map<ZeroconfRegistration, ZeroconfService> active_;
    ZeroconfRegistration nextId_ = 1;
    int attempts_ = 0;
    int unregisterCalls_ = 0;
};

}  // namespace kelmor::test
