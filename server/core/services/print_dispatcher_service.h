// Connects the print dispatcher to the event bus: takes every "print.requested" job the
// terminals (and the kitchen firing) send, checks it, adds the shop header and hands it to the
// dispatcher; every result goes back onto the bus as "print.status".
//
// Terminals compose their own receipts, so a job from the LAN is outside input: its size, its
// item count and its logo rasters are capped (the dispatcher itself opens the cash drawer for
// receipts only). The rate of each terminal is kept by the WebSocket hub, which knows the
// sending device; the bus does not.
#pragma once

#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"

#include <QCoroTask>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelmor {

class EventBus;
class PrintDispatcher;
class StoredKitchenTickets;
struct PrinterConfig;
struct PrintJob;
struct PrintJobResult;
struct WsMessage;

struct PrintRequestLimits {
    std::size_t maxPayloadBytes = 256 * 1024;  // the payload's compact JSON text
    std::size_t maxItems = 500;                // entries of the payload's "items"
    std::int64_t maxRasterDots = 384;          // width and height of "logoBits"/"footerLogoBits"
};

class PrintDispatcherService : public QObject {
    Q_OBJECT
public:
    // The shop header: "shopName", "shopAddress", "shopPhone", "logoBits", "footerLogoBits",
    // "appVersion", each only when it has a value. Called for every receipt, bill and kitchen
    // ticket.
    using ShopHeader = std::function<OrderedJson()>;
    // Asked for every bill, so a change of the setting counts from the next job on.
    using PreReceiptSwitch = std::function<bool()>;

    // The dispatcher's result callback must call onResult (makeDispatcher below does).
    PrintDispatcherService(std::shared_ptr<EventBus> bus,
                           std::shared_ptr<PrintDispatcher> dispatcher, ShopHeader shopHeader,
                           PreReceiptSwitch preReceiptEnabled, PrintRequestLimits limits = {},
                           QObject* parent = nullptr);
    ~PrintDispatcherService() override;

    // Where the kitchen tickets are kept until their final result: each one that finishes
    // (printed, failed or stale; not one merely handed back by stop()) is forgotten there.
    // Set before start().
    void setStoredTickets(std::shared_ptr<StoredKitchenTickets> stored);
    // Dispatches the kitchen tickets left stored by an earlier run, once, with the time each
    // was first queued, so the stale limit counts from then; tickets this run already took
    // from the bus are not sent twice. Call it once the printers are set. Never throws.
    QCoro::Task<void> resumeStoredTickets();

    // Subscribes to the bus once, however often it is called.
    void start();
    // Unsubscribes, then disposes the dispatcher: waiting jobs are reported failed. Later calls
    // do nothing.
    QCoro::Task<void> stop();
    bool isStarted() const;

    // Emits the result as "print.status".
    void onResult(const PrintJobResult& result);

    PrintDispatcher& dispatcher() { return *dispatcher_; }
    // What the metrics show of the dispatcher: its printers in configuration order, and the
    // jobs waiting for each printer by id.
    std::vector<PrinterConfig> printers() const;
    std::map<std::string, std::int64_t> queueDepths() const;

    // The text of the refusal of a bill while bills are switched off.
    static const char* const kPreReceiptOffError;

private:
    void onEvent(const WsMessage& message);
    // Checks the job and hands it to the dispatcher, or publishes why not.
    void accept(const OrderedJson& payload, std::optional<DateTime> queuedAt);
    void forgetStored(const PrintJobResult& result) const;
    void emitStatus(OrderedJson payload);
    // The reason the job may not be printed as sent, or empty.
    std::string checkLimits(const OrderedJson& payload) const;

    std::shared_ptr<EventBus> bus_;
    std::shared_ptr<PrintDispatcher> dispatcher_;
    ShopHeader shopHeader_;
    PreReceiptSwitch preReceiptEnabled_;
    PrintRequestLimits limits_;
    QMetaObject::Connection subscription_;
    bool stopped_ = false;
    std::shared_ptr<StoredKitchenTickets> stored_;
    // The job ids taken from the bus until the stored tickets were read back and dispatched.
    std::set<std::string, std::less<>> takenBeforeResume_;
    bool resumeStarted_ = false;
    bool resumeDone_ = false;
};

}  // namespace kelmor
