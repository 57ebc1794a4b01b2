// A connectivity monitor whose reports the test makes.
#pragma once

#include "platform/connectivity_monitor.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::test {

class FakeConnectivityMonitor final : public ConnectivityMonitor {
public:
    explicit FakeConnectivityMonitor(std::vector<std::string> current = {"wifi"})
        : current_(std::move(current)) {}

    // While set, check() fails with this text.
    void failCheck(std::optional<std::string> error) { checkFailure_ = std::move(error); }

    QCoro::Task<std::vector<std::string>> check() override {
        if (checkFailure_) throw std::runtime_error(*checkFailure_);
        co_return std::vector<std::string>(current_);
    }
    SubscriptionId subscribe(KindsListener onKinds, ErrorListener onError) override {
        const SubscriptionId id = nextId_++;
        listeners_.emplace(id, Listener{std::move(onKinds), std::move(onError)});
        return id;
    }
    void unsubscribe(SubscriptionId id) override { listeners_.erase(id); }

    // Reports the kinds to every subscriber (as a platform does, only when they changed is the
    // caller's business: this reports whatever it is given).
    void report(std::vector<std::string> kinds) {
        current_ = kinds;
        for (auto& [id, l] : std::map(listeners_))
            l.onKinds(kinds);
    }
    void reportError(const std::string& error) {
        for (auto& [id, l] : std::map(listeners_))
            l.onError(error);
    }
    std::size_t subscriberCount() const { return listeners_.size(); }

private:
    struct Listener {
        KindsListener onKinds;
        ErrorListener onError;
    };
    std::vector<std::string> current_;
    std::optional<std::string> checkFailure_;
    std::map<SubscriptionId, Listener> listeners_;
    SubscriptionId nextId_ = 1;
};

}  // namespace kelmor::test
