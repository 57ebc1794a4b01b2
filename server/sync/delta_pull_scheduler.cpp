/*
 * Repeats the cloud pull on a timer. Each tick first takes the in-flight guard, then runTick asks
 * for the session, probes the cloud, asks again and pulls; the first check that fails ends the
 * tick with its own reason. The outcome is kept in members, which state() copies into a snapshot
 * and publish() sends as a signal. emitDeltaPullEvents separately turns a pull's result into bus
 * messages, one per kind of data that changed.
 */
#include "server/sync/delta_pull_scheduler.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "server/core/services/event_bus.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kDeltaPullLog{"delta_pull"};

}  // namespace

// A guard passed in can be shared with other pulls, so that they and the ticks exclude each other.
// A private one is made otherwise, so tick() can use it without a null check.
DeltaPullScheduler::DeltaPullScheduler(DeltaPullSchedulerDeps deps) : deps_(std::move(deps)) {
    if (!deps_.inFlight) deps_.inFlight = std::make_shared<PullInFlight>();
}

DeltaPullScheduler::~DeltaPullScheduler() = default;

void DeltaPullScheduler::start() {
    if (timer_) return;
    // The timer belongs to the scheduler, so a strong reference in its callback would keep the
    // scheduler alive for ever.
    std::weak_ptr<DeltaPullScheduler> weak = weak_from_this();
    timer_ = deps_.timers->every(deps_.interval, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    kDeltaPullLog.info(
        "delta pull started (interval=" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deps_.interval).count()) +
        "s)");
}

// A tick under way is not interrupted: it runs to its end and gives the guard back, but closed_
// keeps its state signals from going out.
void DeltaPullScheduler::stop() {
    timer_.reset();
    closed_ = true;
}

// Read at the start of a tick, so a pull already running goes on.
void DeltaPullScheduler::setPaused(bool paused) {
    paused_ = paused;
}

DeltaPullState DeltaPullScheduler::state() const {
    return DeltaPullState{.lastAttemptAt = lastAttemptAt_,
                          .lastSuccessAt = lastSuccessAt_,
                          .skipReason = skipReason_,
                          .lastError = lastError_,
                          .running = running_,
                          .paused = paused_};
}

void DeltaPullScheduler::publish() {
    if (!closed_) emit stateChanged(state());
}

// Every ten seconds a line each would push everything else out of the window's log: a refusal
// or a failure is told when it begins or changes, and a pull that changed nothing stays below
// the log's level.
void DeltaPullScheduler::logResult(const BootstrapPullResult& result) {
    const std::string records = std::to_string(result.totalRecords());
    const std::vector<std::string> errorSteps = result.errorSteps();
    const bool newRefusals = result.refused != lastRefused_;
    const bool newErrors = errorSteps != lastErrorSteps_;
    // Remembered after clean pulls as well, so a failure that goes away and comes back is told
    // again. The lists are compared whole: if "debts" fails twice in a row, only the first is a
    // warning, and "rooms" joining it is a new one.
    lastRefused_ = result.refused;
    lastErrorSteps_ = errorSteps;
    if (result.hasRefusals() && newRefusals) {
        kDeltaPullLog.severe("delta pull RAD ETILDI: " + bracketList(result.refused) +
                             " — bulut hisobida huquq yo'q; bu qadamlar tiklanmaydi (qolgani: " +
                             records + " yozuv)");
    } else if (result.hasErrors() && newErrors) {
        kDeltaPullLog.warning("delta pull partial: " + records +
                              " records, errors=" + bracketList(errorSteps));
    } else if (result.changed && !result.hasErrors()) {
        // The error check is needed because a failed step also sets changed; without it, a
        // repeated failure would be logged as ok.
        kDeltaPullLog.info("delta pull ok: " + records + " records");
    } else {
        kDeltaPullLog.fine("delta pull: " + records + " records, " +
                           (result.hasErrors() ? "errors=" + bracketList(errorSteps)
                                               : std::string("nothing changed")));
    }
}

// Logs only when the answer differs from the last one. As runTick asks twice per tick, a session
// that ends during the probe is told at the second question.
QCoro::Task<bool> DeltaPullScheduler::sessionHeld() {
    QCoro::Task<bool> asking = cloudSessionHeld(deps_.sessionHeld);
    const bool held = co_await std::move(asking);
    if (held && waitingForSession_) {
        kDeltaPullLog.info("delta pull resumes: signed in to the cloud");
    } else if (!held && !waitingForSession_) {
        kDeltaPullLog.info("delta pull waits: not signed in to the cloud (bulutga login "
                           "qilinmagan)");
    }
    waitingForSession_ = !held;
    co_return held;
}

// Listeners get the reason with running still true, then the same state with running false. The
// other exits of runTick follow the same pattern.
DeltaPullTickOutcome DeltaPullScheduler::skipWithoutSession() {
    skipReason_ = "not signed in";
    publish();
    running_ = false;
    publish();
    return DeltaPullTickOutcome::skipped;
}

QCoro::Task<DeltaPullTickOutcome> DeltaPullScheduler::tick() {
    // Held by the tick, so that a stop and a drop of the last owner do not pull the scheduler
    // from under it.
    std::shared_ptr<DeltaPullScheduler> self = shared_from_this();
    if (paused_) {
        skipReason_ = "paused";
        publish();
        co_return DeltaPullTickOutcome::skipped;
    }
    // running_ is tested first, so the guard is taken only by a tick that goes on to run; the two
    // skips return without owning it and must not release it.
    if (running_ || !deps_.inFlight->tryAcquire()) {
        skipReason_ = "in-flight";
        publish();
        co_return DeltaPullTickOutcome::skipped;
    }
    running_ = true;
    QCoro::Task<DeltaPullTickOutcome> ticking = runTick();
    const DeltaPullTickOutcome outcome = co_await std::move(ticking);
    // Given back after runTick's last signal, so a listener that calls tick() directly from that
    // signal is still skipped as in-flight.
    deps_.inFlight->release();
    co_return outcome;
}

// Each exit must clear running_ itself, because tick() does not: left set, it would make every
// later tick skip as in-flight. A tick without a session counts as an attempt, while a paused or
// in-flight one does not get this far.
QCoro::Task<DeltaPullTickOutcome> DeltaPullScheduler::runTick() {
    lastAttemptAt_ = deps_.clock->now();
    skipReason_.reset();
    lastError_.reset();
    QCoro::Task<bool> askingBefore = sessionHeld();
    const bool heldBefore = co_await std::move(askingBefore);
    if (!heldBefore) co_return skipWithoutSession();
    bool reachable = false;
    try {
        QCoro::Task<bool> probing = deps_.probe();
        reachable = co_await std::move(probing);
    } catch (...) {
        // A probe that throws counts as an unreachable cloud, and its error text is not kept.
        reachable = false;
    }
    // The probe carries the token: a session the cloud ended is over by now.
    QCoro::Task<bool> askingAfter = sessionHeld();
    const bool heldAfter = co_await std::move(askingAfter);
    if (!heldAfter) co_return skipWithoutSession();
    // Tested after the second session check, so a sign-out noticed during the probe is reported as
    // "not signed in" and not as an unreachable cloud.
    if (!reachable) {
        skipReason_ = "cloud unreachable";
        publish();
        running_ = false;
        publish();
        co_return DeltaPullTickOutcome::unreachable;
    }
    std::optional<BootstrapPullResult> result;
    try {
        QCoro::Task<BootstrapPullResult> pulling = deps_.pull();
        result = co_await std::move(pulling);
    } catch (...) {
        // Reached when the pull throws as a whole; errors of single steps come back inside the
        // result. lastSuccessAt_ keeps its earlier time.
        const std::string error = currentExceptionText();
        lastError_ = error;
        kDeltaPullLog.warning("delta pull failed: " + error, error);
        publish();
        running_ = false;
        publish();
        co_return DeltaPullTickOutcome::error;
    }
    // A partial pull moves this time forward too.
    lastSuccessAt_ = deps_.clock->now();
    logResult(*result);
    if (deps_.onApplied) {
        // A failing callback is logged but does not alter the outcome, since the data has already
        // been pulled.
        try {
            deps_.onApplied(*result);
        } catch (...) {
            const std::string callbackError = currentExceptionText();
            kDeltaPullLog.warning("onApplied callback failed: " + callbackError, callbackError);
        }
    }
    publish();
    running_ = false;
    publish();
    co_return result->hasErrors() ? DeltaPullTickOutcome::partial : DeltaPullTickOutcome::success;
}

}  // namespace kelmor

namespace kelmor {

// The conditions are independent, so one pull may send several messages or none. A failed step is
// enough for "catalog.updated", whose payload then names it under "errors".
void emitDeltaPullEvents(EventBus& bus, const BootstrapPullResult& result) {
    if (result.changed || result.hasErrors()) {
        OrderedJson counts = OrderedJson::object();
        for (const auto& [step, n] : result.counts)
            counts[step] = n;
        bus.emitMessage(WsMessage{.type = "catalog.updated",
                                  .payload = OrderedJson{{"counts", std::move(counts)},
                                                         {"errors", result.errorSteps()}}});
    }
    const std::int64_t rooms = result.count("rooms").value_or(0);
    const std::int64_t tables = result.count("tables").value_or(0);
    // Decided by stepChanged and not by the counts, which are records handled and can be above
    // zero when nothing changed. Both numbers are sent even if one step changed: 3 new rooms
    // beside 40 unchanged tables give {"rooms": 3, "tables": 40}. A step without a count is sent
    // as 0.
    if (result.stepChanged("rooms") || result.stepChanged("tables")) {
        bus.emitMessage(WsMessage{.type = "places.updated",
                                  .payload = OrderedJson{{"rooms", rooms}, {"tables", tables}}});
    }
    const std::int64_t employees = result.count("employees").value_or(0);
    if (result.stepChanged("employees")) {
        bus.emitMessage(
            WsMessage{.type = "staff.updated", .payload = OrderedJson{{"employees", employees}}});
    }
    if (!result.changedProductIds.empty()) {
        bus.emitMessage(
            WsMessage{.type = "stock.updated",
                      .payload = OrderedJson{{"productIds", result.changedProductIds}}});
    }
}

}  // namespace kelmor
