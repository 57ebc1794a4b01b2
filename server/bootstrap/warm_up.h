// The start-up's warm-up: services are otherwise built on first use, so without it the LAN
// server would not listen and nothing would run in the background until a screen asked. It
// builds them in a fixed order, each step isolated so that one failing service never stops the
// others; then the branch re-warm follows the configuration and builds the branch's background
// services again whenever another branch is selected.
#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

class ServiceContainer;

struct WarmUpStep {
    std::string name;  // only for the log
    std::function<QCoro::Task<void>()> run;
};

class WarmUp {
public:
    // Runs the awaited steps one at a time, then starts every started step in order without
    // waiting; completes once the last one was started. Failures are logged on "main".
    static QCoro::Task<void> run(std::vector<WarmUpStep> awaited, std::vector<WarmUpStep> started);
    // Awaits the step; a failure is logged as a warning naming the step and swallowed.
    static QCoro::Task<void> runStep(WarmUpStep step);
};

class BranchRewarm {
public:
    // Builds one branch service: true when it yields a service, false when it is switched off.
    using Factory = std::function<QCoro::Task<bool>()>;

    explicit BranchRewarm(std::vector<std::pair<std::string, Factory>> factories)
        : factories_(std::move(factories)) {}

    // Starts every factory (concurrently, without waiting) when the id is non-empty and not the
    // last one acted on; true when it did.
    bool onConfigChanged(const std::optional<std::string>& branchId);

private:
    std::vector<std::pair<std::string, Factory>> factories_;
    std::optional<std::string> last_;
};

// Seconds between two binds of the LAN server after its build failed (a port held by another
// program is taken once it is freed).
inline constexpr int kRestRetrySeconds = 5;

// The warm-up of the process over its container, then the re-warm; started, not awaited, by the
// entry.
QCoro::Task<void> warmUp(ServiceContainer& container);
// Follows the configuration for the life of the container.
void rewarmOnBranchSelected(ServiceContainer& container);

}  // namespace kelmor
