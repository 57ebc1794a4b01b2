/*
 * Runs a forced bootstrap pull on request and publishes each stage as a state. `run` checks the
 * branch, waits for the shared in-flight flag, builds the service, pulls and releases the flag; an
 * exception on the way becomes the error state.
 */
#include "server/sync/bootstrap_pull_controller.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"

namespace kelmor {

namespace {

const Logger kPullControllerLog{"bootstrap_pull"};

}  // namespace

BootstrapPullController::BootstrapPullController(BootstrapPullControllerDeps deps)
    : deps_(std::move(deps)) {
    // Lets `run` use the flag without a null check; a private flag excludes only this controller's
    // own runs.
    if (!deps_.inFlight) deps_.inFlight = std::make_shared<PullInFlight>();
}

void BootstrapPullController::setState(BootstrapPullControllerState state) {
    state_ = std::move(state);
    emit stateChanged(state_);
}

QCoro::Task<void> BootstrapPullController::run() {
    // Keeps the controller alive across the awaits, so it must be owned by a `shared_ptr`.
    std::shared_ptr<BootstrapPullController> self = shared_from_this();
    setState(BootstrapPullControllerState{.kind = BootstrapPullControllerState::Kind::loading,
                                          .result = state_.result});
    // Tells the handler whether a release is owed; a failure before `acquire` finished must not
    // free someone else's hold.
    bool holding = false;
    try {
        QCoro::Task<std::optional<std::string>> reading = deps_.selectedBranch();
        const std::optional<std::string> branch = co_await std::move(reading);
        if (!branch || branch->empty()) throw std::logic_error(kNoBranchMessage);
        // A delta tick under way ends first: two pulls never interleave their writes.
        QCoro::Task<void> waiting = deps_.inFlight->acquire();
        co_await std::move(waiting);
        holding = true;
        // Asked for after the wait, so the configuration is the one in force when the pull starts.
        QCoro::Task<std::shared_ptr<BootstrapPullService>> building = deps_.service();
        const std::shared_ptr<BootstrapPullService> service = co_await std::move(building);
        QCoro::Task<BootstrapPullResult> pulling = service->pullAll(true);
        BootstrapPullResult result = co_await std::move(pulling);
        // Cleared before the release, so a throwing `afterPull` does not lead to a second one.
        holding = false;
        deps_.inFlight->release();
        if (deps_.afterPull) deps_.afterPull();
        setState(BootstrapPullControllerState{.kind = BootstrapPullControllerState::Kind::data,
                                              .result = std::move(result)});
    } catch (...) {
        if (holding) deps_.inFlight->release();
        const std::string error = currentExceptionText();
        kPullControllerLog.warning("manual pull failed: " + error, error);
        setState(BootstrapPullControllerState{.kind = BootstrapPullControllerState::Kind::error,
                                              .result = state_.result,
                                              .error = error});
    }
}

}  // namespace kelmor
