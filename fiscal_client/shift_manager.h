// Opens and closes the fiscal module's shift (the module's, not the terminals' cashier
// sessions) and remembers the one open shift. The open shift is kept in the preferences, so a
// restart still knows it: closing after a restart sends its id, and sale receipts carry it.
#pragma once

#include "fiscal_client/rahmat/rahmat_client.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class FiscalConfigService;
class Preferences;

class ShiftManager {
public:
    // JSON text of the open shift: {"shiftId", "terminalId", "openTime", "fiscalSn"}; written
    // before a successful open answers, removed after a successful close.
    static constexpr const char* kOpenShiftKey = "kelmor.server.fiscalShift";

    // Reads the open shift kept in `preferences` (which must be loaded).
    ShiftManager(std::shared_ptr<RahmatClient> client, std::shared_ptr<FiscalConfigService> config,
                 std::shared_ptr<Preferences> preferences);

    // The shift opened through this system and not closed yet; none when there is none.
    const std::optional<RahmatShiftInfo>& currentShift() const { return currentShift_; }

    // Refused without a call ("Avval smena ochiq. Iltimos, yoping va qayta oching.") while a
    // shift is open; otherwise asks the module (type 1, the local time, the module's terminal
    // id and id) and keeps the shift it opened.
    QCoro::Task<RahmatResponse<RahmatShiftInfo>> openShift(std::string cashierName);
    // Refused without a call ("Aktiv smena yo'q") while none is open; otherwise asks the module
    // to close the open one (type 2 with its "shift_id") and forgets it when the module did.
    // The answer's data holds the closing figures.
    QCoro::Task<RahmatResponse<RahmatShiftInfo>> closeShift(std::string cashierName);

private:
    RahmatOperationRequest shiftRequest(std::int64_t type, std::string cashierName) const;

    std::shared_ptr<RahmatClient> client_;
    std::shared_ptr<FiscalConfigService> config_;
    std::shared_ptr<Preferences> preferences_;
    std::optional<RahmatShiftInfo> currentShift_;
};

}  // namespace kelmor
