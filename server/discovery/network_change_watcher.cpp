/*
 * Turns connectivity reports into debounced runs of a callback. start() reads the current kinds as
 * the baseline and subscribes; handle() compares a report with lastKinds_ and arms the timer;
 * fire() then launches the callback without waiting for it. The subscription and the timer reach
 * the watcher through weak pointers, so neither keeps it alive. stopped_ is not cleared again, so
 * a stopped watcher cannot be restarted.
 */
#include "server/discovery/network_change_watcher.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "server/discovery/list_text_p.h"

#include <algorithm>

namespace kelmor {

namespace {
const Logger kNetworkChangeWatcherLog{"network_change"};

// The callback runs on its own: a new change may start another run while this one waits.
QCoro::Task<void> runDetached(NetworkChangeWatcher::ChangeCallback callback) {
    // fire() drops the task, so no caller would receive an exception; it is caught and logged
    // here.
    try {
        co_await callback();
    } catch (...) {
        const std::string error = currentExceptionText();
        kNetworkChangeWatcherLog.warning("onChange callback failed: " + error, error);
    }
}
}  // namespace

NetworkChangeWatcher::NetworkChangeWatcher(std::shared_ptr<ConnectivityMonitor> monitor,
                                           ChangeCallback onChange,
                                           std::shared_ptr<const TimerSource> timers,
                                           std::chrono::milliseconds debounce)
    : monitor_(std::move(monitor)), onChange_(std::move(onChange)), timers_(std::move(timers)),
      debounce_(debounce) {}

NetworkChangeWatcher::~NetworkChangeWatcher() {
    stop();
}

bool NetworkChangeWatcher::sameSet(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
    // The size test must come first: this form of is_permutation takes b's length from a and would
    // read past the end of a shorter b.
    return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}

QCoro::Task<void> NetworkChangeWatcher::start() {
    assertOnEventLoop();
    if (subscription_ || starting_ || stopped_) co_return;
    auto self = shared_from_this();
    starting_ = true;
    try {
        if (!monitor_) throw std::runtime_error("no connectivity monitor on this platform");
        auto kinds = co_await monitor_->check();
        // stop() may have run during the check; subscribing now would bring a stopped watcher back
        // to life.
        if (stopped_) {
            starting_ = false;
            co_return;
        }
        // Set before subscribing, so a first report that repeats these kinds counts as unchanged.
        lastKinds_ = kinds;
        std::weak_ptr<NetworkChangeWatcher> weak = self;
        subscription_ = monitor_->subscribe(
            [weak](const std::vector<std::string>& next) {
                if (auto watcher = weak.lock()) watcher->handle(next);
            },
            [](const std::string& error) {
                kNetworkChangeWatcherLog.warning("connectivity stream error: " + error, error);
            });
        kNetworkChangeWatcherLog.info(
            "listening for connectivity changes (initial=" + listText(kinds) + ")");
    } catch (...) {
        const std::string error = currentExceptionText();
        kNetworkChangeWatcherLog.warning("failed to start (best-effort): " + error, error);
    }
    starting_ = false;
}

void NetworkChangeWatcher::handle(const std::vector<std::string>& kinds) {
    assertOnEventLoop();
    if (lastKinds_ && sameSet(*lastKinds_, kinds)) {
        kNetworkChangeWatcherLog.fine("connectivity unchanged (" + listText(kinds) + ") — skip");
        return;
    }
    kNetworkChangeWatcherLog.info(
        "connectivity changed: " + (lastKinds_ ? listText(*lastKinds_) : "null") + " → " +
        listText(kinds));
    // The next report is compared with this one, not with the kinds at the last run: after wifi,
    // the reports none and wifi are two changes, and each restarts the delay.
    lastKinds_ = kinds;
    std::weak_ptr<NetworkChangeWatcher> weak = weak_from_this();
    // Assigning the new handle drops the older timer: with 1500 ms, changes at 0 and 1000 ms give
    // one run at 2500 ms.
    debounceTimer_ = timers_->singleShot(debounce_, [weak] {
        if (auto watcher = weak.lock()) watcher->fire();
    });
}

void NetworkChangeWatcher::fire() {
    // Cleared before the run, so isRestartPending() is already false when the callback starts.
    debounceTimer_.reset();
    runDetached(onChange_);
}

void NetworkChangeWatcher::stop() {
    stopped_ = true;
    debounceTimer_.reset();
    if (subscription_ && monitor_) monitor_->unsubscribe(*subscription_);
    subscription_.reset();
}

}  // namespace kelmor
