// What the operator's fiscal card does with the module's identity: ask the module for it
// afresh. The client and the configuration service are looked up at each call (they are
// rebuilt with their inputs); a successful refresh is announced, so that whatever watches the
// module (its reachability probe) can look again at once.
#pragma once

#include "fiscal_client/rahmat/rahmat_models.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace kelmor {

class FiscalConfigService;
class RahmatClient;

class FiscalContragentsActions : public QObject {
    Q_OBJECT
public:
    using ClientSource = std::function<QCoro::Task<std::shared_ptr<RahmatClient>>()>;
    using ConfigSource = std::function<QCoro::Task<std::shared_ptr<FiscalConfigService>>()>;

    FiscalContragentsActions(ClientSource client, ConfigSource config);

    // Asks the module with "refresh=1"; on success stores the identity, emits refreshed() and
    // answers it. A failure answers none and changes nothing (the client logs it).
    QCoro::Task<std::optional<RahmatContragentInfo>> refresh();

signals:
    // After every successful refresh, once the new identity is stored.
    void refreshed();

private:
    ClientSource client_;
    ConfigSource config_;
};

}  // namespace kelmor
