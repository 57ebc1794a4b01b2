#include "server/core/services/print_dispatcher_service.h"

#include "core/utils/decoding_error.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "core/utils/thread_checks.h"
#include "core/ws/ws_message.h"
#include "printing/src/dispatch/print_dispatcher.h"
#include "printing/src/model/print_job.h"
#include "printing/src/model/print_job_result.h"
#include "printing/src/template/section_resolution.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/stored_kitchen_tickets.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace kelmor {

namespace {
const Logger kPrintDispatcherServiceLog{"print_dispatcher"};

const char* const kRasterKeys[] = {"logoBits", "footerLogoBits"};

}  // namespace

const char* const PrintDispatcherService::kPreReceiptOffError =
    "Pre-chek chop etish o'chirilgan (Chek sozlamalari)";

PrintDispatcherService::PrintDispatcherService(std::shared_ptr<EventBus> bus,
                                               std::shared_ptr<PrintDispatcher> dispatcher,
                                               ShopHeader shopHeader,
                                               PreReceiptSwitch preReceiptEnabled,
                                               PrintRequestLimits limits, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), dispatcher_(std::move(dispatcher)),
      shopHeader_(std::move(shopHeader)), preReceiptEnabled_(std::move(preReceiptEnabled)),
      limits_(limits) {}

PrintDispatcherService::~PrintDispatcherService() {
    QObject::disconnect(subscription_);
}

std::vector<PrinterConfig> PrintDispatcherService::printers() const {
    return dispatcher_->printers();
}

std::map<std::string, std::int64_t> PrintDispatcherService::queueDepths() const {
    return dispatcher_->queueDepths();
}

void PrintDispatcherService::setStoredTickets(std::shared_ptr<StoredKitchenTickets> stored) {
    stored_ = std::move(stored);
}

QCoro::Task<void> PrintDispatcherService::resumeStoredTickets() {
    assertOnEventLoop();
    if (!stored_ || std::exchange(resumeStarted_, true)) co_return;
    std::vector<StoredKitchenTickets::Ticket> tickets;
    try {
        auto loading = stored_->load();
        tickets = co_await std::move(loading);
    } catch (...) {
        kPrintDispatcherServiceLog.warning(
            "stored kitchen tickets could not be read; they are offered again at the next start",
            currentExceptionText());
    }
    const std::set<std::string, std::less<>> taken = std::exchange(takenBeforeResume_, {});
    resumeDone_ = true;
    if (stopped_) co_return;
    int resumed = 0;
    for (const StoredKitchenTickets::Ticket& ticket : tickets) {
        if (taken.contains(ticket.job.id)) continue;
        guardedCall(kPrintDispatcherServiceLog,
                    "resuming stored kitchen ticket " + escapeForLog(ticket.job.id),
                    [&] { accept(ticket.job.toJson(), ticket.queuedAt); });
        ++resumed;
    }
    if (resumed > 0) {
        kPrintDispatcherServiceLog.info("resumed " + std::to_string(resumed) +
                                        " kitchen ticket(s) left queued by the previous run");
    }
}

void PrintDispatcherService::start() {
    assertOnEventLoop();
    if (!subscription_) {
        subscription_ = bus_->listen(this, [this](const WsMessage& message) { onEvent(message); });
    }
    kPrintDispatcherServiceLog.info("print dispatcher service started (" +
                                    std::to_string(dispatcher_->printers().size()) +
                                    " printers configured)");
}

bool PrintDispatcherService::isStarted() const {
    return static_cast<bool>(subscription_);
}

QCoro::Task<void> PrintDispatcherService::stop() {
    assertOnEventLoop();
    if (subscription_) {
        QObject::disconnect(subscription_);
        subscription_ = {};
    }
    if (std::exchange(stopped_, true)) co_return;
    auto dispatcher = dispatcher_;  // kept alive across the await
    co_await dispatcher->dispose();
}

void PrintDispatcherService::onResult(const PrintJobResult& result) {
    if (result.job.type == PrintJobType::kitchenTicket && result.status == PrintJobOutcome::stale) {
        const OrderedJson& payload = result.job.payload.json();
        const auto number = payload.find("orderNumber");
        const auto order = payload.find("orderId");
        kPrintDispatcherServiceLog.warning(
            "kitchen ticket " + escapeForLog(result.job.id) + " of order #" +
            escapeForLog(number != payload.end() && number->is_string() ? number->get<std::string>()
                                                                        : std::string("?")) +
            (order != payload.end() && order->is_string()
                 ? " (" + escapeForLog(order->get<std::string>()) + ")"
                 : std::string()) +
            " dropped unprinted: it waited too long for its printer");
    }
    forgetStored(result);
    emitStatus(result.toJson());
}

void PrintDispatcherService::forgetStored(const PrintJobResult& result) const {
    if (!stored_ || result.job.type != PrintJobType::kitchenTicket) return;
    // Handed back by stop(): not finished, so it waits for the next start.
    if (result.status == PrintJobOutcome::failed && result.error == PrintDispatcher::kDisposedError)
        return;
    stored_->forget(result.job.id);
}

void PrintDispatcherService::emitStatus(OrderedJson payload) {
    bus_->emitEvent(WsEventType::printStatus, WsPayload(std::move(payload)));
}

std::string PrintDispatcherService::checkLimits(const OrderedJson& payload) const {
    const std::string text = payload.dump();
    if (text.size() > limits_.maxPayloadBytes) {
        return "print job too large (" + std::to_string(text.size()) + " bytes, at most " +
               std::to_string(limits_.maxPayloadBytes) + ")";
    }
    const OrderedJson* document = nullptr;
    if (const auto it = payload.find("payload"); it != payload.end() && it->is_object())
        document = &*it;
    if (document == nullptr) return {};
    if (const auto items = document->find("items");
        items != document->end() && items->is_array() && items->size() > limits_.maxItems) {
        return "too many items (" + std::to_string(items->size()) + ", at most " +
               std::to_string(limits_.maxItems) + ")";
    }
    for (const char* key : kRasterKeys) {
        const auto raster = document->find(key);
        if (raster == document->end() || !raster->is_object()) continue;
        for (const char* side : {"width", "height"}) {
            const auto value = raster->find(side);
            if (value == raster->end() || !value->is_number()) continue;
            const double dots = value->get<double>();
            if (dots > static_cast<double>(limits_.maxRasterDots)) {
                return std::string(key) + " " + side + " above " +
                       std::to_string(limits_.maxRasterDots) + " dots";
            }
        }
    }
    return {};
}

void PrintDispatcherService::onEvent(const WsMessage& message) {
    assertOnEventLoop();
    if (message.type != wireName(WsEventType::printRequested)) return;
    if (!message.payload) {
        kPrintDispatcherServiceLog.warning("print.requested without payload — ignored");
        return;
    }
    const OrderedJson& payload = *message.payload;
    if (stored_ && !resumeDone_) {
        if (const auto id = payload.find("id"); id != payload.end() && id->is_string())
            takenBeforeResume_.insert(id->get<std::string>());
    }
    accept(payload, std::nullopt);
}

void PrintDispatcherService::accept(const OrderedJson& payload, std::optional<DateTime> queuedAt) {
    const auto idIt = payload.find("id");
    const OrderedJson jobId = idIt != payload.end() ? *idIt : OrderedJson(nullptr);

    PrintJob job;
    try {
        job = PrintJob::fromJson(payload);
        if (const std::string refusal = checkLimits(payload); !refusal.empty())
            throw DecodingError(refusal);
    } catch (const DecodingError& e) {
        kPrintDispatcherServiceLog.warning(std::string("invalid print.requested payload: ") +
                                           escapeForLog(e.what()));
        // A stored ticket refused here would be refused again at every start.
        if (job.type == PrintJobType::kitchenTicket && !job.id.empty()) {
            forgetStored(PrintJobResult{.job = job, .status = PrintJobOutcome::failed});
        }
        emitStatus(OrderedJson{{"jobId", jobId},
                               {"status", "failed"},
                               {"error", std::string("invalid payload: ") + e.what()}});
        return;
    }

    if (job.type == PrintJobType::preReceipt && preReceiptEnabled_ && !preReceiptEnabled_()) {
        kPrintDispatcherServiceLog.info("pre-chek RAD ETILDI (" + escapeForLog(job.id) +
                                        "): \"Chek sozlamalari\"da pre-chek qog'ozi o'chirilgan");
        emitStatus(OrderedJson{{"jobId", job.id},
                               {"status", "failed"},
                               {"error", kPreReceiptOffError},
                               {"attempts", 0}});
        return;
    }

    if (shopHeader_) job = withShopHeader(job, shopHeader_);
    dispatcher_->dispatch(std::move(job), PrintPriority::normal, queuedAt);
}

}  // namespace kelmor
