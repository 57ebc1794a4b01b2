// Takes print jobs, picks the printer of each and prints them through one serial queue per
// physical printer: jobs for one printer go out one at a time in arrival order with a short gap
// between them, a momentarily unreachable printer is retried with backoff, and a job that waited
// too long is dropped rather than printed late. Every job ends in exactly one PrintJobResult
// given to the result callback. A dead printer holds up only its own queue.
//
// "completed" means the bytes were delivered to the printer (TCP: written and the connection
// closed; system queue: `lp` accepted them; no-op: kept in memory). It does not say that paper
// came out: a printer may take the bytes into its buffer and still jam.
#pragma once

#include "core/utils/clock.h"
#include "printing/src/model/print_job.h"
#include "printing/src/model/print_job_result.h"
#include "printing/src/model/printer_config.h"
#include "printing/src/render/print_renderer_factory.h"
#include "printing/src/template/receipt_template.h"
#include "printing/src/transport/print_transport_factory.h"

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct PrintDispatcherOptions {
    PrintTransportFactory transportFactory = defaultPrintTransportFactory;
    PrintRendererFactory rendererFactory = defaultPrintRendererFactory;
    // Local time of enqueueing and of every outcome; staleness is measured on it. Must outlive
    // the dispatcher.
    const Clock* clock = &systemClock();
    // Between the end of one job of a printer and the start of the next.
    std::chrono::milliseconds jobGap{150};
    // Before retry n (from 1): min(backoffBase × 2^(n−1), backoffCap).
    std::chrono::milliseconds backoffBase{150};
    std::chrono::milliseconds backoffCap{2000};
    int maxAttempts = 3;  // the first included
    // A job that waited longer than this in its queue is reported stale and not printed.
    std::chrono::seconds staleAfter{120};
};

// Background jobs (the printer stress test) give way: a normal job queued for the same printer
// goes ahead of every background job still waiting, so it waits at most for the job in hand.
enum class PrintPriority { normal, background };

class PrintDispatcher {
public:
    using ResultCallback = std::function<void(const PrintJobResult&)>;
    // The stored template of a document type, or none; a failing loader counts as none.
    using TemplateLoader = std::function<QCoro::Task<std::optional<ReceiptTemplate>>(PrintJobType)>;

    explicit PrintDispatcher(ResultCallback onResult, TemplateLoader templateLoader = {},
                             PrintDispatcherOptions options = {});
    // Without dispose(): queued jobs are dropped unreported and a job being printed finishes
    // without a result. Call dispose() first wherever results matter.
    ~PrintDispatcher();
    PrintDispatcher(const PrintDispatcher&) = delete;
    PrintDispatcher& operator=(const PrintDispatcher&) = delete;

    // Replaces the printer list later dispatches choose from. Jobs already queued keep the
    // printer they were queued for. A printer whose transport settings (host, port, timeout,
    // queue name) differ from those its queue's transport was made with gets a new transport
    // from its next job on; the queue itself is kept.
    void setPrinters(std::vector<PrinterConfig> printers);
    const std::vector<PrinterConfig>& printers() const;

    // Routes and queues the job, or reports it failed at once when no printer matches (or
    // after dispose). Returns without waiting for printing. Only an exception of the result
    // callback itself, for a job failed at once, leaves this call. `queuedAt` is for a job
    // first queued earlier (before a restart): its waiting time counts from then, so one older
    // than the stale limit is reported stale instead of printed; none means now.
    void dispatch(PrintJob job, PrintPriority priority = PrintPriority::normal,
                  std::optional<DateTime> queuedAt = std::nullopt);

    // The printer dispatch would choose for the job now; none when no printer matches.
    std::optional<PrinterConfig> route(const PrintJob& job) const;
    // Normal jobs the printer's queue holds now (its endpoint's, shared with printers of the
    // same address): those waiting and the one being printed.
    std::int64_t normalJobsAt(const PrinterConfig& printer) const;

    // Jobs waiting per printer id: every current printer (0 when nothing waits) and the
    // printer of every queued job, also one no longer in the list. A job being printed is not
    // waiting.
    std::map<std::string, std::int64_t> queueDepths() const;

    // Reports every job still waiting as failed, lets the job being printed on each printer
    // finish (within its transport's time limits, without further retries) and report, then
    // disposes the transports. No result is reported after this completes.
    QCoro::Task<void> dispose();

    // Printers with the same key share one queue and one transport: "tcp://" + host trimmed
    // and lower-cased + ":" + port, "system://" + queue trimmed and lower-cased, "noop://" + id.
    static std::string endpointKey(const PrinterConfig& printer);

    // The error of a job still waiting when the dispatcher was disposed.
    static const std::string kDisposedError;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelmor
