// The operator's pull from the monitoring window: the bootstrap pull, forced, with its outcome
// held as watchable state (loading while it runs, the last result, or the last error). It
// shares the delta pull's in-flight flag: it waits for a running tick instead of interleaving
// with it.
#pragma once

#include "server/sync/bootstrap_pull_service.h"
#include "server/sync/delta_pull_scheduler.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

struct BootstrapPullControllerState {
    enum class Kind { loading, data, error };
    Kind kind = Kind::data;
    std::optional<BootstrapPullResult> result;  // with data; none before the first run
    std::string error;                          // with error
};

struct BootstrapPullControllerDeps {
    // The selected branch id of the configuration now; none or empty: no branch.
    std::function<QCoro::Task<std::optional<std::string>>()> selectedBranch;
    // The bootstrap pull service of the configuration now.
    std::function<QCoro::Task<std::shared_ptr<BootstrapPullService>>()> service;
    // Started after each pull without waiting (the receipt identity refresh).
    std::function<void()> afterPull;
    std::shared_ptr<PullInFlight> inFlight;  // none: one of its own
};

class BootstrapPullController final : public QObject,
                                      public std::enable_shared_from_this<BootstrapPullController> {
    Q_OBJECT
public:
    static constexpr const char* kNoBranchMessage =
        "Bootstrap pull bekor qilindi: filial tanlanmagan. Avval login qiling yoki filialni "
        "tanlang — aks holda cloud butun tenant ma'lumotini qaytaradi va lokal DB ifloslanadi.";

    explicit BootstrapPullController(BootstrapPullControllerDeps deps);

    const BootstrapPullControllerState& state() const { return state_; }
    // Runs the forced pull; its failure ends in the error state, never in the caller.
    QCoro::Task<void> run();

signals:
    void stateChanged(const kelmor::BootstrapPullControllerState& state);

private:
    void setState(BootstrapPullControllerState state);

    BootstrapPullControllerDeps deps_;
    BootstrapPullControllerState state_;
};

}  // namespace kelmor
