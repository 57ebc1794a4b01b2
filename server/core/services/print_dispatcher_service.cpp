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
    emitStatus(result.toJson());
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
    dispatcher_->dispatch(std::move(job));
}

}  // namespace kelmor
