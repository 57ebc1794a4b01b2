// Whether fiscal sales are blocked, as the faces read it: the LAN server refuses fiscal sales
// while it holds, shows it in its fiscal status and lifts a module-fault block on request; the
// window's fiscal cards will show it. The fiscal wing's block state decides it.
#pragma once

#include "core/utils/date_time.h"

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// Why sales are blocked. The wire names follow the declaration order; only the first two are
// ever decided by the block state, the others are words terminals know.
enum class FiscalBlockReason {
    moduleOffline,
    moduleRejected,
    fmLocked,
    posUnauthorized,
    ofdUnack24h,
    fmMemoryFull,
};
// "MODULE_OFFLINE", "MODULE_REJECTED", "FM_LOCKED", "POS_UNAUTHORIZED", "OFD_UNACK_24H",
// "FM_MEMORY_FULL".
std::string_view fiscalBlockReasonWire(FiscalBlockReason reason);

struct FiscalBlockStatus {
    bool blocked = false;
    std::optional<FiscalBlockReason> reason;  // exactly when blocked
    std::optional<std::string> clearable;     // "auto" or "manual"
    std::optional<DateTime> at;               // when a manual block was set
    std::optional<std::string> error;         // the fault that set a manual block
    std::optional<std::string> warning;       // "PENDING_BACKLOG" (never while blocked)

    bool operator==(const FiscalBlockStatus&) const = default;
};

class FiscalBlockGate {
public:
    virtual ~FiscalBlockGate() = default;
    // The decision now; `pendingCount` is the number of receipts waiting in the fiscal queue.
    virtual FiscalBlockStatus status(std::int64_t pendingCount) const = 0;
    // Fiscal receipts are mandatory: the setting and the tax integration are both on.
    virtual bool mandatory() const = 0;
    // Lifts a block set by a fault of the module (whether or not there is one).
    virtual QCoro::Task<void> clearManualBlock() = 0;
};

}  // namespace kelmor
