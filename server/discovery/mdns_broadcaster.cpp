/*
 * Keeps one DNS-SD announcement up through an asynchronous registrar. start() makes the first
 * attempt; when it is refused, a single-shot timer leads to retry(), and both go through
 * tryRegister(), the one place that sets registration_. Control returns to the event loop while
 * the platform works, so stopped_ and registration_ are read again after the wait, and the
 * registering coroutines hold a shared pointer to their object. stop() is final: it sets stopped_
 * first, so an attempt still waiting withdraws its own result.
 */
#include "server/discovery/mdns_broadcaster.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"

#include <stdexcept>

namespace kelmor {

namespace {
const Logger kMdnsBroadcasterLog{"mdns"};

std::vector<std::pair<std::string, std::string>>
txtEntries(const std::string& deviceId, const std::optional<std::string>& branchId) {
    // An absent branch leaves its key out of the record: device "d1" without a branch gives
    // deviceId=d1 and apiBase=/api/v1/pos.
    std::vector<std::pair<std::string, std::string>> txt{{"deviceId", deviceId}};
    if (branchId) txt.emplace_back("branchId", *branchId);
    txt.emplace_back("apiBase", MdnsBroadcaster::kApiBase);
    return txt;
}

// Takes its arguments by value so that the coroutine frame owns them while it waits, even if the
// broadcaster is gone by then. A failure ends here as a warning, so a refused withdrawal does not
// make stop() throw.
QCoro::Task<void> withdraw(std::shared_ptr<ZeroconfRegistrar> registrar,
                           ZeroconfRegistration registration, std::string instanceName) {
    try {
        co_await registrar->unregisterService(registration);
        kMdnsBroadcasterLog.info("mDNS unregistered \"" + instanceName + "\"");
    } catch (...) {
        const std::string error = currentExceptionText();
        kMdnsBroadcasterLog.warning("mDNS unregister failed: " + error, error);
    }
}
}  // namespace

MdnsBroadcaster::MdnsBroadcaster(std::shared_ptr<ZeroconfRegistrar> registrar,
                                 std::shared_ptr<const TimerSource> timers,
                                 const std::string& deviceId,
                                 const std::optional<std::string>& branchId, int port)
    : registrar_(std::move(registrar)), timers_(std::move(timers)),
      instanceName_(instanceNameFor(deviceId)), port_(port), txt_(txtEntries(deviceId, branchId)) {}

std::string MdnsBroadcaster::instanceNameFor(const std::string& deviceId) {
    // substr stops at the end of a shorter id: "a1b2c3d4e5" gives "kelmor-pos-a1b2c3d4" and "a1"
    // gives "kelmor-pos-a1".
    return "kelmor-pos-" + deviceId.substr(0, 8);
}

QCoro::Task<void> MdnsBroadcaster::start() {
    assertOnEventLoop();
    if (stopped_) throw std::logic_error("MdnsBroadcaster already stopped");
    // attempting_ covers the time before registration_ is set; without it a second start() during
    // the wait would register the service twice.
    if (registration_ || attempting_) co_return;
    auto self = shared_from_this();
    co_await tryRegister();
    if (!registration_ && !stopped_) scheduleRetry();
}

QCoro::Task<void> MdnsBroadcaster::tryRegister() {
    auto self = shared_from_this();
    attempting_ = true;
    try {
        if (!registrar_) throw ZeroconfError("no DNS-SD registration on this platform");
        ZeroconfService service{instanceName_, kServiceType, port_, txt_};
        const ZeroconfRegistration registration =
            co_await registrar_->registerService(std::move(service));
        attempting_ = false;
        // Stopped while the platform was registering: the announcement must not outlive it.
        if (stopped_) {
            co_await withdraw(registrar_, registration, instanceName_);
            co_return;
        }
        registration_ = registration;
        lastFailure_.clear();
        retryTimer_.reset();
        kMdnsBroadcasterLog.info("mDNS registered name=\"" + instanceName_ +
                                 "\" type=" + kServiceType + " port=" + std::to_string(port_));
        announceRegistration();
    } catch (...) {
        attempting_ = false;
        const std::string error = currentExceptionText();
        kMdnsBroadcasterLog.warning("mDNS register failed (retry in " +
                                        std::to_string(kRetryInterval.count()) + "s): " + error,
                                    error);
        // Those who watch learn why it is off; the same refusal again tells nothing new.
        if (error != lastFailure_) {
            // Refusals "A", "A", "B" in a row reach the watchers twice, at the first "A" and at
            // "B".
            lastFailure_ = error;
            announceRegistration();
        }
    }
}

void MdnsBroadcaster::scheduleRetry() {
    if (stopped_ || registration_) return;
    // The timer holds a weak pointer, so a waiting retry does not keep alive a broadcaster whose
    // owner has let go of it.
    std::weak_ptr<MdnsBroadcaster> weak = weak_from_this();
    retryTimer_ = timers_->singleShot(kRetryInterval, [weak] {
        if (auto self = weak.lock()) self->retry();
    });
}

// The timer callback drops the returned task; a QCoro task starts at once and runs on without its
// handle, with self holding the object. A further refusal arms the next timer.
QCoro::Task<void> MdnsBroadcaster::retry() {
    auto self = shared_from_this();
    retryTimer_.reset();
    if (stopped_ || registration_ || attempting_) co_return;
    co_await tryRegister();
    if (!registration_ && !stopped_) scheduleRetry();
}

QCoro::Task<void> MdnsBroadcaster::stop() {
    assertOnEventLoop();
    stopped_ = true;
    retryTimer_.reset();
    // With an attempt still in flight there is no registration to withdraw yet: tryRegister()
    // finds stopped_ set when it resumes and withdraws the new one.
    if (!registration_) co_return;
    // Emptied before the wait, so listeners already hear false and a second stop() meanwhile finds
    // nothing to withdraw again.
    const ZeroconfRegistration registration = *std::exchange(registration_, std::nullopt);
    announceRegistration();
    co_await withdraw(registrar_, registration, instanceName_);
}

int MdnsBroadcaster::watchRegistration(std::function<void(bool)> listener) {
    // Ids count up from 1 and are not reused after an unwatch, so an old id does not remove a
    // newer listener.
    const int id = ++nextRegistrationWatcher_;
    registrationWatchers_.emplace_back(id, std::move(listener));
    return id;
}

void MdnsBroadcaster::unwatchRegistration(int id) {
    std::erase_if(registrationWatchers_, [id](const auto& w) { return w.first == id; });
}

void MdnsBroadcaster::announceRegistration() {
    // A copy: a listener may unwatch while it is told.
    const auto watchers = registrationWatchers_;
    const bool registered = isRegistered();
    for (const auto& [id, listener] : watchers)
        guardedCall(kMdnsBroadcasterLog, "telling the mDNS registration",
                    [&] { listener(registered); });
}

}  // namespace kelmor
