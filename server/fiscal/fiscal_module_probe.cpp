/*
 * Turns one question to the Rahmat client into an online or offline result and publishes it. A
 * connection to reachability() calls startSoon() of the poll base, listened() reports whether
 * anybody is still connected, and round() asks, keeps the result in last_ and emits it. Disposal
 * is checked after each suspension, since dispose() may be called while a question waits.
 */
#include "server/fiscal/fiscal_module_probe.h"

#include "core/utils/logger.h"
#include "fiscal_client/fiscal_config_service.h"
#include "fiscal_client/rahmat/rahmat_client.h"

#include <QMetaMethod>

namespace kelmor {

namespace {
const Logger kFiscalModuleProbeLog{"fiscal_block_state"};
}  // namespace

FiscalModuleProbe::FiscalModuleProbe(ClientSource client, ConfigSource config,
                                     bool taxIntegrationEnabled, const TimerSource& timers,
                                     std::chrono::milliseconds interval)
    : ListenedPoll(this, taxIntegrationEnabled, timers, interval), client_(std::move(client)),
      config_(std::move(config)) {}

FiscalModuleProbe::~FiscalModuleProbe() = default;

bool FiscalModuleProbe::listened() const {
    static const QMetaMethod signal = QMetaMethod::fromSignal(&FiscalModuleProbe::reachability);
    return isSignalConnected(signal);
}

void FiscalModuleProbe::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&FiscalModuleProbe::reachability)) startSoon();
}

void FiscalModuleProbe::restart() {
    askAgain();
}

void FiscalModuleProbe::dispose() {
    disposePoll();
}

QCoro::Task<void> FiscalModuleProbe::round() {
    FiscalReachability result = co_await askOnce();
    if (disposed()) co_return;
    // Stored before the emit, so a slot that reads last() already finds this result.
    last_ = result;
    emit reachability(result);
}

void FiscalModuleProbe::stoppedBy(const std::string& error) {
    kFiscalModuleProbeLog.severe("fiscal module probe stopped", error);
}

QCoro::Task<FiscalReachability> FiscalModuleProbe::askOnce() {
    // Every failure is a result: the module is offline as far as sales are concerned.
    try {
        const std::shared_ptr<RahmatClient> client = co_await client_();
        // The empty result returned after a disposal would read as offline, but round() drops it
        // before it is stored or emitted.
        if (disposed()) co_return FiscalReachability{};
        QCoro::Task<RahmatResponse<RahmatContragentInfo>> call = client->getContragents(false);
        RahmatResponse<RahmatContragentInfo> answer = co_await std::move(call);
        if (disposed()) co_return FiscalReachability{};
        if (answer.success && answer.data) {
            const std::shared_ptr<FiscalConfigService> config = co_await config_();
            if (disposed()) co_return FiscalReachability{};
            config->setContragents(*answer.data);
            co_return FiscalReachability{.online = true, .info = std::move(answer.data)};
        }
        // An answer without success, or with success but no data, counts as offline with its
        // message as the reason.
        co_return FiscalReachability{.online = false, .error = answer.message};
    } catch (const std::exception& e) {
        co_return FiscalReachability{.online = false, .error = std::string(e.what())};
    }
}

}  // namespace kelmor
