#include "server/fiscal/fiscal_module_probe.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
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
    : client_(std::move(client)), config_(std::move(config)),
      taxIntegrationEnabled_(taxIntegrationEnabled), timers_(timers), interval_(interval) {}

FiscalModuleProbe::~FiscalModuleProbe() = default;

bool FiscalModuleProbe::listened() const {
    static const QMetaMethod signal = QMetaMethod::fromSignal(&FiscalModuleProbe::reachability);
    return isSignalConnected(signal);
}

void FiscalModuleProbe::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&FiscalModuleProbe::reachability)) startSoon();
}

// Qt tells of a connection from inside connect(), before it returns: the probe starts from the
// event loop instead, where it owns the moment.
void FiscalModuleProbe::startSoon() {
    if (running_ || startQueued_ || disposed_ || !taxIntegrationEnabled_) return;
    startQueued_ = true;
    const std::weak_ptr<FiscalModuleProbe> weak = weak_from_this();
    QMetaObject::invokeMethod(
        this,
        [weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->startQueued_ = false;
            if (self->running_ || self->disposed_ || !self->listened()) return;
            self->running_ = true;
            run(self);
        },
        Qt::QueuedConnection);
}

void FiscalModuleProbe::restart() {
    assertOnEventLoop();
    if (disposed_ || !taxIntegrationEnabled_) return;
    if (!running_) {
        startSoon();
        return;
    }
    if (pause_.waiting()) {
        pause_.wake();
    } else {
        askAgain_ = true;
    }
}

void FiscalModuleProbe::dispose() {
    const auto keep = weak_from_this().lock();
    disposed_ = true;
    pause_.wake();
}

QCoro::Task<void> FiscalModuleProbe::run(std::shared_ptr<FiscalModuleProbe> self) {
    try {
        while (!self->disposed_) {
            self->askAgain_ = false;
            FiscalReachability result = co_await self->askOnce();
            if (self->disposed_) break;
            self->last_ = result;
            emit self->reachability(result);
            if (self->disposed_ || !self->listened()) break;
            if (self->askAgain_) continue;
            co_await self->pause_.wait(self->timers_, self->interval_);
            if (self->disposed_ || !self->listened()) break;
        }
    } catch (...) {
        kFiscalModuleProbeLog.severe("fiscal module probe stopped", currentExceptionText());
    }
    self->running_ = false;
}

QCoro::Task<FiscalReachability> FiscalModuleProbe::askOnce() {
    // Every failure is a result: the module is offline as far as sales are concerned.
    try {
        const std::shared_ptr<RahmatClient> client = co_await client_();
        if (disposed_) co_return FiscalReachability{};
        QCoro::Task<RahmatResponse<RahmatContragentInfo>> call = client->getContragents(false);
        RahmatResponse<RahmatContragentInfo> answer = co_await std::move(call);
        if (disposed_) co_return FiscalReachability{};
        if (answer.success && answer.data) {
            const std::shared_ptr<FiscalConfigService> config = co_await config_();
            if (disposed_) co_return FiscalReachability{};
            config->setContragents(*answer.data);
            co_return FiscalReachability{.online = true, .info = std::move(answer.data)};
        }
        co_return FiscalReachability{.online = false, .error = answer.message};
    } catch (const std::exception& e) {
        co_return FiscalReachability{.online = false, .error = std::string(e.what())};
    }
}

}  // namespace kelmor
