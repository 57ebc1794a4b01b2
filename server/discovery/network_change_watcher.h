// Follows the platform's connectivity monitor and, once the set of active connection kinds has
// really changed and stayed so for the debounce delay, runs the change callback once (the
// restart of the LAN server and of discovery). A burst of changes ends in one run, the delay
// after the last of them. Lives on the event-loop thread; hold it in a shared_ptr.
#pragma once

#include "core/utils/timer_source.h"
#include "platform/connectivity_monitor.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

class NetworkChangeWatcher : public std::enable_shared_from_this<NetworkChangeWatcher> {
public:
    static constexpr std::chrono::milliseconds kDefaultDebounce{1500};
    using ChangeCallback = std::function<QCoro::Task<void>()>;

    NetworkChangeWatcher(std::shared_ptr<ConnectivityMonitor> monitor, ChangeCallback onChange,
                         std::shared_ptr<const TimerSource> timers,
                         std::chrono::milliseconds debounce = kDefaultDebounce);
    ~NetworkChangeWatcher();
    NetworkChangeWatcher(const NetworkChangeWatcher&) = delete;
    NetworkChangeWatcher& operator=(const NetworkChangeWatcher&) = delete;

    // Takes the current kinds and subscribes to their changes; a failure is logged and leaves
    // the watcher watching nothing. Nothing to do when subscribed.
    QCoro::Task<void> start();
    // Cancels a pending run and the subscription, for good.
    void stop();

    bool isWatching() const { return subscription_.has_value(); }
    bool isRestartPending() const { return debounceTimer_ != nullptr; }
    const std::optional<std::vector<std::string>>& lastKinds() const { return lastKinds_; }

    // Same entries, in any order (a list with an entry twice counts it twice).
    static bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

private:
    void handle(const std::vector<std::string>& kinds);
    void fire();

    const std::shared_ptr<ConnectivityMonitor> monitor_;
    const ChangeCallback onChange_;
    const std::shared_ptr<const TimerSource> timers_;
    const std::chrono::milliseconds debounce_;
    std::optional<ConnectivityMonitor::SubscriptionId> subscription_;
    std::unique_ptr<TimerHandle> debounceTimer_;
    std::optional<std::vector<std::string>> lastKinds_;
    bool starting_ = false;
    bool stopped_ = false;
};

}  // namespace kelmor
