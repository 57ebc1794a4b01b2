/*
 * Probes the cloud with a small GET and turns the outcome into an online or offline state. start()
 * launches one probe at once and a repeating timer for the rest; both go through probeDetached(),
 * which logs what probe() lets escape. Each probe takes a number when it starts and hands its
 * state to publish(), which uses the number to drop results that arrive out of order.
 */
#include "server/core/services/connectivity_service.h"

#include "api_client/src/cloud_client.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"

#include <QElapsedTimer>

namespace kelmor {

namespace {
const Logger kConnectivityServiceLog{"connectivity"};
}  // namespace

ConnectivityState ConnectivityState::unknown(DateTime at) {
    return ConnectivityState{.status = ConnectivityStatus::unknown, .at = at};
}

ConnectivityState ConnectivityState::online(std::chrono::milliseconds latency, DateTime at) {
    return ConnectivityState{.status = ConnectivityStatus::online, .at = at, .latency = latency};
}

ConnectivityState ConnectivityState::offline(std::string error, DateTime at) {
    return ConnectivityState{
        .status = ConnectivityStatus::offline, .at = at, .error = std::move(error)};
}

ConnectivityService::ConnectivityService(std::shared_ptr<CloudClient> client,
                                         const TimerSource& timers)
    : client_(std::move(client)), timers_(timers),
      last_(ConnectivityState::unknown(DateTime::now())) {}

ConnectivityService::~ConnectivityService() = default;

void ConnectivityService::start() {
    assertOnEventLoop();
    // stop() sets stopped_ for good, so a stopped service cannot be started again.
    if (timer_ || stopped_) return;
    // The service owns the timer, so its callback holds only a weak pointer; a shared one could
    // keep the service alive through its own timer.
    std::weak_ptr<ConnectivityService> weak = weak_from_this();
    timer_ = timers_.every(kInterval, [weak] {
        if (auto self = weak.lock()) probeDetached(std::move(self));
    });
    probeDetached(shared_from_this());
    kConnectivityServiceLog.info("connectivity probe started (interval=30s)");
}

void ConnectivityService::stop() {
    stopped_ = true;
    timer_.reset();
}

// Taken by value so that the coroutine's frame owns a reference while the probe is suspended.
QCoro::Task<void> ConnectivityService::probeDetached(std::shared_ptr<ConnectivityService> self) {
    try {
        co_await self->probe();
    } catch (...) {
        kConnectivityServiceLog.warning("connectivity probe failed", currentExceptionText());
    }
}

QCoro::Task<void> ConnectivityService::probe() {
    assertOnEventLoop();
    auto self = shared_from_this();
    // Numbered before the first suspension, so numbers follow the order of starting, not of
    // ending.
    const std::uint64_t number = ++nextProbe_;
    QElapsedTimer stopwatch;
    stopwatch.start();
    std::optional<ConnectivityState> state;
    try {
        CloudRequestOptions options;
        options.receiveTimeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(kReceiveTimeout);
        QCoro::Task<CloudResponse> call =
            client_->http().get(std::string("/api/v1/pos/me"), std::move(options));
        const CloudResponse response = co_await std::move(call);
        const std::chrono::milliseconds latency(stopwatch.elapsed());
        // Any answer below 500 (401 and 404 included) means the cloud is there.
        if (response.status <= 0 || response.status >= 500) {
            state = ConnectivityState::offline("HTTP " + std::to_string(response.status),
                                               DateTime::now());
        } else {
            state = ConnectivityState::online(latency, DateTime::now());
        }
    } catch (const std::exception& e) {
        // A failed request is a result, not an error of the probe: it is published as offline with
        // the exception's text. Something thrown that is not a std::exception leaves probe()
        // without publishing.
        state = ConnectivityState::offline(e.what(), DateTime::now());
    }
    publish(number, std::move(*state));
}

void ConnectivityService::publish(std::uint64_t probe, ConnectivityState state) {
    // Probes may overlap (connect time-outs and retries outlast the interval): the state of an
    // older probe that ends after a newer one would report a past that is no longer true.
    if (probe < publishedProbe_) return;
    // For example, if probe 5 ends before probe 4, this becomes 5 and probe 4 is then dropped, as
    // 4 < 5. Numbers start at 1, so the first result always passes the initial 0.
    publishedProbe_ = probe;
    last_ = std::move(state);
    if (!stopped_) emit states(last_);
}

}  // namespace kelmor
