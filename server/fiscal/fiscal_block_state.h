// Whether fiscal sales are blocked right now and why. While fiscal receipts are mandatory the
// branch must not sell when the fiscal module cannot fiscalise: it is offline (the probe says
// so; the block lifts by itself when it is back) or it failed in a way that needs a person (a
// module fault, kept in the preferences across restarts until the operator or the LAN server
// lifts it).
#pragma once

#include "core/utils/clock.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "server/core/ports/fiscal_block.h"

#include <QCoroTask>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

class EventBus;
class FiscalModuleProbe;
class Preferences;

// The payload of "fiscal.blocked" and "fiscal.unblocked": "reason", "clearable", "at" (ISO-8601)
// and "error", each null when absent, always all four.
OrderedJson fiscalBlockPayload(const FiscalBlockStatus& status);

// A block set by a fault of the module; it holds until someone lifts it.
struct ManualBlock {
    std::string error;
    DateTime at;  // local time

    bool operator==(const ManualBlock&) const = default;
    // {"error": error, "at": at as ISO-8601 text}
    std::string toJsonText() const;
    // None when "at" is absent or not a date; "error" is "" when absent. Throws DecodingError
    // for a text that is not a JSON object.
    static std::optional<ManualBlock> fromJsonText(std::string_view text);
};

// The module's health as the probe last saw it.
struct FiscalHealth {
    bool online = true;
    bool operator==(const FiscalHealth&) const = default;
};

// Receipts pending from this many on are worth a warning.
inline constexpr std::int64_t kFiscalBacklogWarnAt = 20;

FiscalBlockStatus decideFiscalBlock(const FiscalHealth& health, bool fiscalMandatory,
                                    const std::optional<ManualBlock>& manualBlock,
                                    std::int64_t pendingCount, bool taxIntegrationEnabled);

// Whether an error text names a fault of the fiscal module itself (its memory full, the module
// blocked or broken), in Uzbek, Russian or English, whatever the letter case.
bool isModuleFault(std::string_view text);

// Lives on the event loop. Every change of the status (as status(0) decides it, reason-only
// changes included) is emitted as statusChanged for whoever watches; a change of the blocked
// flag is also handed to onTransition, which announces it to the terminals.
class FiscalBlockState : public QObject, public FiscalBlockGate {
    Q_OBJECT
public:
    // kelmor.server.fiscalManualBlock
    static constexpr const char* kManualBlockKey = "kelmor.server.fiscalManualBlock";

    using Flag = std::function<bool()>;
    using OnTransition = std::function<void(const FiscalBlockStatus&)>;

    // `preferences` must be loaded. The flags are read afresh at every decision. The clock must
    // outlive the object.
    FiscalBlockState(std::shared_ptr<Preferences> preferences, Flag taxIntegrationEnabled,
                     Flag fiscalMandatory, OnTransition onTransition,
                     const Clock& clock = systemClock());

    FiscalBlockStatus status(std::int64_t pendingCount) const override;
    // Both the setting and the tax integration are on.
    bool mandatory() const override;

    // Reads a block kept by an earlier run; a stored value that cannot be read is logged and
    // ignored. Announces nothing: what it finds is the starting point.
    void loadPersisted();
    // A module fault: blocks at once, then keeps the block in the preferences. A failure to
    // keep it reaches the caller; the block holds for this run all the same.
    QCoro::Task<void> recordModuleFault(std::string errorText);
    // Removes the kept block, then lifts it. A failure to remove it reaches the caller and
    // changes nothing, so a block never comes back after a restart once it was lifted.
    QCoro::Task<void> clearManualBlock() override;
    void setModuleOnline(bool online);
    void setHealth(FiscalHealth health);
    // The switches (tax integration, fiscalMandatory) may have changed: announces the flip
    // they made, if any.
    void reconsider();
    // Takes the module's health from every result of the probe (once per probe, however often
    // it is given), starting with the last one it has.
    void followProbe(const std::shared_ptr<FiscalModuleProbe>& probe);

    // An onTransition that announces each flip on the bus: "fiscal.blocked" or
    // "fiscal.unblocked" with fiscalBlockPayload.
    static OnTransition announceOn(std::weak_ptr<EventBus> bus);

    const FiscalHealth& health() const { return health_; }
    const std::optional<ManualBlock>& manualBlock() const { return manualBlock_; }

signals:
    void statusChanged(const kelmor::FiscalBlockStatus& status);

private:
    void changed();

    std::shared_ptr<Preferences> preferences_;
    Flag taxIntegrationEnabled_;
    Flag fiscalMandatory_;
    OnTransition onTransition_;
    const Clock& clock_;
    FiscalHealth health_;
    std::optional<ManualBlock> manualBlock_;
    bool lastBlocked_ = false;
    FiscalBlockStatus lastStatus_;
    std::weak_ptr<FiscalModuleProbe> followed_;
};

}  // namespace kelmor
