/*
 * Tracks the one open fiscal shift in currentShift_ and keeps a copy in the preferences, so that
 * it survives a restart. The constructor restores it, openShift demands that none is open and
 * closeShift that one is. Both ask the module first, then change the memory and last the stored
 * copy, so a failed call leaves memory and store as they were. Once the module has agreed, a
 * storage error is only logged and the caller still gets the module's answer.
 */
#include "fiscal_client/shift_manager.h"

#include "core/utils/guarded_call.h"
#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "fiscal_client/core/fiscal_receipt.h"
#include "fiscal_client/core/json_text_form.h"
#include "fiscal_client/fiscal_config_service.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

namespace kelmor {

namespace {

const Logger kShiftManagerLog{"shift_manager"};

// Keeps only what identifies the shift. Totals, counts, the report number and the close time are
// left out, so a restored shift has them at zero or empty. The keys must match those in
// readStored.
std::string storedForm(const RahmatShiftInfo& shift) {
    OrderedJson out = OrderedJson::object();
    out["shiftId"] = shift.shiftId;
    out["terminalId"] = shift.terminalId;
    out["openTime"] = shift.openTime;
    out["fiscalSn"] = shift.fiscalSn;
    return encodeJson(out);
}

// A missing entry means no shift and is silent; an unreadable one is logged as well. The bad text
// is left in place, and the next successful openShift overwrites it.
std::optional<RahmatShiftInfo> readStored(const Preferences& preferences) {
    const auto text = preferences.getString(ShiftManager::kOpenShiftKey);
    if (!text) return std::nullopt;
    const OrderedJson stored = parseJsonOrDiscarded(*text);
    const auto shiftId = textFormAt(stored, "shiftId");
    // The id is the one required field, because closeShift has to send it: {"shiftId":"7"}
    // restores shift 7 with its other texts empty, while {"shiftId":""} restores nothing.
    if (!stored.is_object() || !shiftId || shiftId->empty()) {
        kShiftManagerLog.warning(
            std::string("the stored open fiscal shift cannot be read; no shift is "
                        "taken as open (") +
            ShiftManager::kOpenShiftKey + ")");
        return std::nullopt;
    }
    RahmatShiftInfo shift;
    shift.shiftId = *shiftId;
    shift.terminalId = textFormAt(stored, "terminalId").value_or("");
    shift.openTime = textFormAt(stored, "openTime").value_or("");
    shift.fiscalSn = textFormAt(stored, "fiscalSn").value_or("");
    return shift;
}

// Builds an answer without calling the client; notDelivered tells the caller that the module never
// got the request.
template <class T> RahmatResponse<T> refused(std::string message) {
    return RahmatResponse<T>{.success = false,
                             .message = std::move(message),
                             .outcome = FiscalCallOutcome::notDelivered};
}

}  // namespace

ShiftManager::ShiftManager(std::shared_ptr<RahmatClient> client,
                           std::shared_ptr<FiscalConfigService> config,
                           std::shared_ptr<Preferences> preferences)
    : client_(std::move(client)), config_(std::move(config)), preferences_(std::move(preferences)) {
    // Reads through the member, since the parameter has already been moved from. The preferences
    // must not be null here.
    currentShift_ = readStored(*preferences_);
    if (currentShift_)
        kShiftManagerLog.info("open fiscal shift restored: " + currentShift_->shiftId);
}

// Gives the part that opening and closing share, stamped with the current time. While the module's
// identity is unknown, both ids stay absent; closeShift adds the shift id itself.
RahmatOperationRequest ShiftManager::shiftRequest(std::int64_t type,
                                                  std::string cashierName) const {
    RahmatOperationRequest request;
    request.moduleOperationType = type;
    request.receiptCashierName = std::move(cashierName);
    request.receiptGnkTime = fiscalTimeText(DateTime::now());
    if (const auto& module = config_->contragents()) {
        request.terminalId = module->moduleGnkTerminalId;
        request.moduleGnkId = module->moduleGnkId;
    }
    return request;
}

QCoro::Task<RahmatResponse<RahmatShiftInfo>> ShiftManager::openShift(std::string cashierName) {
    if (currentShift_) {
        kShiftManagerLog.warning("openShift: avval smena ochiq (" + currentShift_->shiftId + ")");
        co_return refused<RahmatShiftInfo>("Avval smena ochiq. Iltimos, yoping va qayta oching.");
    }
    RahmatResponse<RahmatShiftInfo> response = co_await client_->operationWithShiftInfo(
        shiftRequest(kRahmatOpenShift, std::move(cashierName)));
    // The data is needed as well as the success, because the id to remember comes from it. Without
    // it currentShift_ stays empty and nothing is stored.
    if (!response.success || !response.data) {
        kShiftManagerLog.warning("openShift failed: " + response.message.value_or(""));
        co_return response;
    }
    currentShift_ = *response.data;
    kShiftManagerLog.info("shift opened: " + currentShift_->shiftId);
    // The module holds the shift open whatever happens to this write: the answer stays a
    // success, and a failed write only means a restart forgets the shift.
    try {
        co_await preferences_->setString(kOpenShiftKey, storedForm(*currentShift_));
    } catch (const std::exception& e) {
        kShiftManagerLog.severe("the open fiscal shift " + currentShift_->shiftId +
                                    " could not be stored; a restart will not know it",
                                e.what());
    }
    co_return response;
}

QCoro::Task<RahmatResponse<RahmatShiftInfo>> ShiftManager::closeShift(std::string cashierName) {
    if (!currentShift_) co_return refused<RahmatShiftInfo>("Aktiv smena yo'q");
    // A copy, because currentShift_ may change while the call is awaited; the request, the logs
    // and the comparison below all need the id that was closed.
    const std::string shiftId = currentShift_->shiftId;
    RahmatOperationRequest request = shiftRequest(kRahmatCloseShift, std::move(cashierName));
    request.shiftId = shiftId;
    RahmatResponse<RahmatShiftInfo> response =
        co_await client_->operationWithShiftInfo(std::move(request));
    // Success alone is enough here, unlike in openShift: nothing is read from the data.
    if (!response.success) {
        kShiftManagerLog.warning("closeShift failed: " + response.message.value_or(""));
        co_return response;
    }
    kShiftManagerLog.info("shift closed: " + shiftId);
    // Forgets the shift only if it is still the one just closed: after closing "7", a current
    // shift "8" would stay.
    if (currentShift_ && currentShift_->shiftId == shiftId) currentShift_.reset();
    // The module has already closed the shift, so a failed removal must not turn the answer into a
    // failure.
    try {
        co_await preferences_->remove(kOpenShiftKey);
    } catch (const std::exception& e) {
        kShiftManagerLog.severe(
            "the closed fiscal shift " + shiftId +
                " could not be removed from the preferences; after a restart it is "
                "taken as open",
            e.what());
    }
    co_return response;
}

}  // namespace kelmor
