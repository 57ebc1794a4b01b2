// Watches whether the fiscal module answers: asks the Rahmat service for its identity (its
// contragents) at once and then 15 s after each answer, while the tax integration is on and
// somebody listens. An identity that comes back is stored as the module's identity; every
// result, a failure included, is emitted as a FiscalReachability.
#pragma once

#include "core/utils/timer_source.h"
#include "fiscal_client/rahmat/rahmat_models.h"
#include "server/fiscal/listened_poll.h"

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class FiscalConfigService;
class RahmatClient;

struct FiscalReachability {
    bool online = false;
    std::optional<std::string> error;          // why the module counts as offline
    std::optional<RahmatContragentInfo> info;  // the module's identity, when online

    bool operator==(const FiscalReachability&) const = default;
};

// Made with std::make_shared: a question under way keeps the probe alive until it is answered.
//
// Listening is connecting to reachability(): the first connection starts the probe (its first
// question goes out as soon as the event loop runs), and once nobody is connected any more it
// asks no further question. The last result is kept for whoever connects later.
class FiscalModuleProbe final : public QObject, public ListenedPoll {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kInterval{15};

    // Looked up at each question: both are rebuilt with the module's configuration.
    using ClientSource = std::function<QCoro::Task<std::shared_ptr<RahmatClient>>()>;
    using ConfigSource = std::function<QCoro::Task<std::shared_ptr<FiscalConfigService>>()>;

    // With the tax integration off the probe never asks anything and gives no result.
    FiscalModuleProbe(ClientSource client, ConfigSource config, bool taxIntegrationEnabled,
                      const TimerSource& timers = qtTimers(),
                      std::chrono::milliseconds interval = kInterval);
    ~FiscalModuleProbe() override;

    // None until the first answer.
    const std::optional<FiscalReachability>& last() const { return last_; }

    // Asks again at once (the operator refreshed the module's identity): the pause is cut
    // short, and a question under way is followed by the next one at once.
    void restart();
    // Asks nothing more; a question under way ends without a result.
    void dispose();

signals:
    void reachability(const kelmor::FiscalReachability& result);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    bool listened() const override;
    QCoro::Task<void> round() override;
    void stoppedBy(const std::string& error) override;
    QCoro::Task<FiscalReachability> askOnce();

    ClientSource client_;
    ConfigSource config_;
    std::optional<FiscalReachability> last_;
};

}  // namespace kelmor
