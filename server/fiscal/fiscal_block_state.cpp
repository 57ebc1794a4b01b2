/*
 * Decides whether selling is blocked by the fiscal module, and tells others when that changes. The
 * decision is a pure function of the module's health, two flags, a manual block and the number of
 * pending receipts; the class holds the health and the manual block and asks for the flags each
 * time. New health, a recorded fault, a clearing and a reconsideration all end in changed(), which
 * compares the fresh status with the last one. The manual block is also kept in the preferences,
 * and loadPersisted() brings it back after a restart. State changes belong on the event loop.
 */
#include "server/fiscal/fiscal_block_state.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_parse.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "fiscal_client/core/json_text_form.h"
#include "platform/preferences.h"
#include "server/core/services/event_bus.h"
#include "server/fiscal/fiscal_module_probe.h"

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QString>

#include <array>

namespace kelmor {

namespace {

const Logger kFiscalBlockStateLog{"fiscal_block_state"};

// Each compared lower-cased; "fiskal modul" makes any error that names the module a fault.
constexpr std::array<std::string_view, 10> kModuleFaultPhrases{
    "xotira to'la",     "xotirasi to'l",       "modul bloklangan", "modul nosoz", "fiskal modul",
    "память заполнена", "модуль заблокирован", "модуль неисправ",  "memory full", "module blocked",
};

// Goes through QString because the phrases include Cyrillic, which lower-casing byte by byte would
// leave unchanged in UTF-8.
std::string lowerUnicode(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toLower()
        .toStdString();
}

}  // namespace

// Missing values are written as null, so the four keys are present in each payload. Whether
// selling is blocked is told by the event type, not by a field here.
OrderedJson fiscalBlockPayload(const FiscalBlockStatus& status) {
    OrderedJson payload = OrderedJson::object();
    payload["reason"] =
        status.reason ? OrderedJson(std::string(fiscalBlockReasonWire(*status.reason))) : nullptr;
    payload["clearable"] = status.clearable ? OrderedJson(*status.clearable) : nullptr;
    payload["at"] = status.at ? OrderedJson(status.at->toIsoString()) : nullptr;
    payload["error"] = status.error ? OrderedJson(*status.error) : nullptr;
    return payload;
}

std::string ManualBlock::toJsonText() const {
    return OrderedJson{{"error", error}, {"at", at.toIsoString()}}.dump();
}

// Throws only when the text is not a JSON object. An object with a missing or unreadable time
// gives no block, while a missing error text becomes an empty one.
std::optional<ManualBlock> ManualBlock::fromJsonText(std::string_view text) {
    const OrderedJson json = parseJsonOrDiscarded(text);
    if (json.is_discarded() || !json.is_object()) {
        throw DecodingError("the stored manual block is not a JSON object");
    }
    const std::optional<std::string> atText = textFormAt(json, "at");
    if (!atText) return std::nullopt;
    const std::optional<DateTime> at = DateTime::tryParseIso(*atText);
    if (!at) return std::nullopt;
    return ManualBlock{.error = textFormAt(json, "error").value_or(""), .at = *at};
}

// The order of the checks is the precedence. With either flag off nothing blocks, not even a
// manual block. A backlog never blocks: at kFiscalBacklogWarnAt pending receipts it adds a
// warning, at one fewer it does not.
FiscalBlockStatus decideFiscalBlock(const FiscalHealth& health, bool fiscalMandatory,
                                    const std::optional<ManualBlock>& manualBlock,
                                    std::int64_t pendingCount, bool taxIntegrationEnabled) {
    if (!fiscalMandatory || !taxIntegrationEnabled) return {};
    // Comes before the offline check: with both present the status says "manual", since the module
    // coming back online does not lift this block.
    if (manualBlock) {
        return FiscalBlockStatus{.blocked = true,
                                 .reason = FiscalBlockReason::moduleRejected,
                                 .clearable = "manual",
                                 .at = manualBlock->at,
                                 .error = manualBlock->error};
    }
    if (!health.online) {
        return FiscalBlockStatus{
            .blocked = true, .reason = FiscalBlockReason::moduleOffline, .clearable = "auto"};
    }
    FiscalBlockStatus open;
    if (pendingCount >= kFiscalBacklogWarnAt) open.warning = "PENDING_BACKLOG";
    return open;
}

// Looks for a phrase anywhere in the text: "Error 12: MEMORY FULL" is lower-cased and matches
// "memory full". An empty text matches nothing.
bool isModuleFault(std::string_view text) {
    const std::string lower = lowerUnicode(text);
    for (const std::string_view phrase : kModuleFaultPhrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

FiscalBlockState::FiscalBlockState(std::shared_ptr<Preferences> preferences,
                                   Flag taxIntegrationEnabled, Flag fiscalMandatory,
                                   OnTransition onTransition, const Clock& clock)
    : preferences_(std::move(preferences)),
      taxIntegrationEnabled_(std::move(taxIntegrationEnabled)),
      fiscalMandatory_(std::move(fiscalMandatory)), onTransition_(std::move(onTransition)),
      clock_(clock) {
    // The starting point for later comparisons, set without calling onTransition_. A manual block
    // from an earlier run is not in it until loadPersisted() is called.
    lastStatus_ = status(0);
    lastBlocked_ = lastStatus_.blocked;
}

FiscalBlockStatus FiscalBlockState::status(std::int64_t pendingCount) const {
    return decideFiscalBlock(health_, fiscalMandatory_(), manualBlock_, pendingCount,
                             taxIntegrationEnabled_());
}

bool FiscalBlockState::mandatory() const {
    return fiscalMandatory_() && taxIntegrationEnabled_();
}

void FiscalBlockState::loadPersisted() {
    assertOnEventLoop();
    const std::optional<std::string> stored = preferences_->getString(kManualBlockKey);
    if (stored && !stored->empty()) {
        try {
            manualBlock_ = ManualBlock::fromJsonText(*stored);
        } catch (const std::exception& e) {
            kFiscalBlockStateLog.warning(std::string("manualBlock parse xato: ") + e.what());
            manualBlock_.reset();
        }
    }
    const FiscalBlockStatus now = status(0);
    // Updated without calling onTransition_: a restored block reaches the listeners of
    // statusChanged but is not announced as a new transition.
    lastBlocked_ = now.blocked;
    if (now != lastStatus_) {
        lastStatus_ = now;
        emit statusChanged(now);
    }
}

QCoro::Task<void> FiscalBlockState::recordModuleFault(std::string errorText) {
    assertOnEventLoop();
    // Selling on a module that reported a fault makes receipts it cannot register: the block
    // holds from now on, whether or not the store can keep it.
    const ManualBlock block{.error = errorText, .at = clock_.now()};
    manualBlock_ = block;
    kFiscalBlockStateLog.warning("MODUL NOSOZLIGI — blok o'rnatildi: " + errorText);
    changed();
    // The local copy keeps the preferences alive while the coroutine waits. After the await no
    // member is touched, so this object may be gone by then.
    const std::shared_ptr<Preferences> preferences = preferences_;
    try {
        co_await preferences->setString(kManualBlockKey, block.toJsonText());
    } catch (const std::exception& e) {
        kFiscalBlockStateLog.severe("manual blok saqlanmadi — qayta ishga tushirilganda yo'qoladi",
                                    e.what());
        // The caller learns that the block was not stored; in memory it still holds until it is
        // cleared or the process ends.
        throw;
    }
}

QCoro::Task<void> FiscalBlockState::clearManualBlock() {
    assertOnEventLoop();
    const std::shared_ptr<Preferences> preferences = preferences_;
    QPointer<FiscalBlockState> self(this);
    // Removed from the store first: if that throws, the block stays in memory too, so the two do
    // not part and a restart cannot bring back a block shown as lifted.
    co_await preferences->remove(kManualBlockKey);
    // The object may have been destroyed during the wait, and what follows uses its members.
    if (!self) co_return;
    manualBlock_.reset();
    kFiscalBlockStateLog.info("manual blok qo'lda ko'tarildi");
    changed();
}

void FiscalBlockState::setModuleOnline(bool online) {
    if (online == health_.online) return;
    setHealth(FiscalHealth{.online = online});
}

void FiscalBlockState::setHealth(FiscalHealth health) {
    assertOnEventLoop();
    health_ = health;
    changed();
}

// For callers that changed what the flags return: they are read only when a status is worked out,
// so nothing here notices such a change by itself.
void FiscalBlockState::reconsider() {
    assertOnEventLoop();
    changed();
}

void FiscalBlockState::followProbe(const std::shared_ptr<FiscalModuleProbe>& probe) {
    assertOnEventLoop();
    // Following the same probe again would connect a second time and handle each result twice.
    if (!probe || followed_.lock() == probe) return;
    followed_ = probe;
    connect(probe.get(), &FiscalModuleProbe::reachability, this,
            [this](const FiscalReachability& result) { setModuleOnline(result.online); });
    // A result from before the connection sends no signal any more, so the last known one is taken
    // over here.
    if (const auto& last = probe->last()) setModuleOnline(last->online);
}

FiscalBlockState::OnTransition FiscalBlockState::announceOn(std::weak_ptr<EventBus> bus) {
    // Holds the bus weakly: the callback does not prolong its life and does nothing once it is
    // gone.
    return [bus = std::move(bus)](const FiscalBlockStatus& status) {
        const std::shared_ptr<EventBus> b = bus.lock();
        if (!b) return;
        b->emitEvent(status.blocked ? WsEventType::fiscalBlocked : WsEventType::fiscalUnblocked,
                     fiscalBlockPayload(status));
    };
}

void FiscalBlockState::changed() {
    // Uses a count of 0 whatever the real backlog, so a growing backlog alone emits no
    // statusChanged; status() gives the warning to callers who pass the count.
    const FiscalBlockStatus now = status(0);
    // onTransition_ hears only of blocked turning on or off, statusChanged of any difference. A
    // fault recorded while the module is offline keeps blocked true but changes the reason from
    // moduleOffline to moduleRejected, so only the signal fires.
    if (now.blocked != lastBlocked_) {
        lastBlocked_ = now.blocked;
        if (onTransition_) onTransition_(now);
    }
    if (now != lastStatus_) {
        lastStatus_ = now;
        emit statusChanged(now);
    }
}

}  // namespace kelmor
