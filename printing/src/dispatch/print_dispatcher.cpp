/*
 * Prints jobs through one serial queue per endpoint, so printers that share an address print one
 * job at a time. dispatch() picks a printer, finds or makes the worker for its endpoint key and
 * enqueues the job; the worker's drain coroutine then loads a template, renders, sends, retries
 * transient failures and reports through Core. Nothing is locked: the code relies on running on
 * the event loop's thread, where other code gets a turn only at a co_await or inside a callback.
 * That is why the queue and the closed flag are checked again after the waits.
 */
#include "printing/src/dispatch/print_dispatcher.h"

#include "core/utils/guarded_call.h"
#include "core/utils/json_values.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "core/utils/thread_checks.h"
#include "printing/src/esc_pos/esc_pos.h"
#include "printing/src/text/receipt_text.h"

#include <QCoroTimer>
#include <QString>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

namespace kelmor {

using namespace std::chrono_literals;

const std::string PrintDispatcher::kDisposedError =
    "Chop-ish bekor qilindi: chop navbati to'xtatildi. Chek chop ETILMADI — kerak bo'lsa qayta "
    "chop eting.";

namespace {

using SteadyClock = std::chrono::steady_clock;

const Logger kLog{"print_dispatcher"};

struct QueuedJob {
    PrintJob job;
    PrinterConfig printer;  // chosen at dispatch; kept when the printer list changes
    DateTime enqueuedAt;
    bool background = false;
};

// What the dispatcher shares with its workers. A worker's drain may outlive the dispatcher (a
// send in progress cannot be cut short), so it holds this rather than the dispatcher.
struct Core {
    PrintDispatcher::ResultCallback onResult;
    PrintDispatcher::TemplateLoader templateLoader;
    PrintDispatcherOptions options;
    // Made on first use and kept by printer id until setPrinters() or dispose() clears the map.
    std::map<std::string, std::shared_ptr<const PrintRenderer>, std::less<>> renderers;
    bool silenced = false;  // the dispatcher was destroyed without dispose()

    // From a worker: nothing once the dispatcher is gone (the clock and the callback may be
    // gone with it), and a failing callback must neither end the drain nor leave the loop.
    void report(const QueuedJob& queued, PrintJobOutcome status, std::optional<std::string> error,
                std::int64_t attempts) const {
        if (silenced || !onResult) return;
        const PrintJobResult result{.job = queued.job,
                                    .printerId = queued.printer.id,
                                    .status = status,
                                    .error = std::move(error),
                                    .attempts = attempts,
                                    .finishedAt = options.clock->now()};
        guardedCall(kLog, "print result callback for job " + escapeForLog(result.job.id),
                    [&] { onResult(result); });
    }

    std::shared_ptr<const PrintRenderer> rendererFor(const PrinterConfig& printer) {
        auto it = renderers.find(printer.id);
        if (it == renderers.end()) {
            it = renderers.emplace(printer.id, options.rendererFactory(printer)).first;
        }
        if (!it->second) {
            // Dropping the empty entry lets the next job ask the factory again. A factory that
            // throws leaves no entry, because it runs before emplace inserts.
            renderers.erase(it);
            throw std::runtime_error("No renderer for printer " + printer.id);
        }
        // The caller gets its own shared pointer, so a renderer in use survives setPrinters()
        // clearing the map during an await.
        return it->second;
    }

    QCoro::Task<std::optional<ReceiptTemplate>> loadTemplate(PrintJobType type) const {
        // No loader, a loader that throws at the call and a task that fails all end the same way,
        // with no template, so a layout problem does not cost the customer the receipt.
        if (!templateLoader) co_return std::nullopt;
        try {
            QCoro::Task<std::optional<ReceiptTemplate>> loading = templateLoader(type);
            co_return co_await std::move(loading);
        } catch (...) {
            kLog.warning("receipt template of " + std::string(enumName(type)) +
                             " could not be loaded; printing with the default layout",
                         currentExceptionText());
        }
        co_return std::nullopt;
    }
};

// A coarse timer may fire up to 5 % early; the gap and the backoff are minimums.
QCoro::Task<void> waitAtLeast(std::chrono::nanoseconds duration) {
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    // Rounded up, since cutting the fraction would end the wait early: 1.2 ms becomes 2 ms. A
    // duration of zero still suspends until the event loop's next turn.
    timer.start(std::chrono::ceil<std::chrono::milliseconds>(duration));
    co_await timer;
}

// The transport is taken by value, so the coroutine frame keeps it alive until its disposal ends,
// even when the caller drops the task. Errors stop here because such a caller could not see them,
// and because one failing transport must not keep the next from being released.
QCoro::Task<void> disposeQuietly(std::shared_ptr<PrintTransport> transport) {
    try {
        co_await transport->dispose();
    } catch (...) {
        kLog.warning("printer transport could not be released", currentExceptionText());
    }
}

// The serial queue of one physical printer.
class PrinterWorker : public std::enable_shared_from_this<PrinterWorker> {
public:
    PrinterWorker(std::shared_ptr<Core> core, std::shared_ptr<PrintTransport> transport,
                  PrinterTransportConfig settings)
        : core_(std::move(core)), transport_(std::move(transport)),
          transportSettings_(std::move(settings)) {}

    const std::deque<QueuedJob>& queue() const { return queue_; }
    const std::shared_ptr<PrintTransport>& transport() const { return transport_; }
    const PrinterTransportConfig& transportSettings() const { return transportSettings_; }
    bool draining() const { return draining_; }
    // A normal job is being printed (or waits for its retry).
    bool printingNormalJob() const { return inHandNormal_; }

    void enqueue(QueuedJob queued) {
        // The queue is a block of normal jobs followed by a block of background jobs, each in
        // order of arrival. With N1, N2, B1 waiting, a normal N3 gives N1, N2, N3, B1. The job in
        // hand has already left the queue and is not displaced.
        if (queued.background) {
            queue_.push_back(std::move(queued));
        } else {
            const auto firstBackground = std::find_if(
                queue_.begin(), queue_.end(), [](const QueuedJob& q) { return q.background; });
            queue_.insert(firstBackground, std::move(queued));
        }
        if (!draining_) {
            // Dropping the task does not cancel it: the coroutine runs on by itself and its frame
            // holds the worker. drain() sets draining_ before it first suspends, so a second
            // enqueue cannot start a second drain and break the one-at-a-time order.
            auto running = drain(shared_from_this());
        }
    }

    // The next send goes through the new transport; the old one is released once no send
    // uses it.
    void replaceTransport(std::shared_ptr<PrintTransport> transport,
                          PrinterTransportConfig settings) {
        retired_.push_back(std::move(transport_));
        transport_ = std::move(transport);
        transportSettings_ = std::move(settings);
        // During a send the old transport has to stay usable; execute() then releases it as soon
        // as that attempt is over.
        if (!sending_) releaseRetired();
    }

    // Disposal: no job is started or retried any more; the waiting ones are handed back.
    std::deque<QueuedJob> close() {
        // The flag stops retries and the emptied queue ends the drain loop. Both are needed, since
        // a job in backoff is no longer in the queue.
        closed_ = true;
        return std::exchange(queue_, {});
    }

    // The dispatcher was destroyed: the waiting jobs go unreported.
    void abandon() {
        closed_ = true;
        queue_.clear();
    }

    QCoro::Task<void> releaseAll() {
        // Replaced transports are released without waiting for them; only the current one is
        // awaited.
        releaseRetired();
        co_await disposeQuietly(transport_);
    }

private:
    void releaseRetired() {
        // The list is emptied before any disposal starts, so each transport is disposed of once
        // even if this method is entered again meanwhile.
        for (auto& transport : std::exchange(retired_, {}))
            auto releasing = disposeQuietly(std::move(transport));
    }

    // Checked once, when the job's turn comes, and not again before a retry. The wait counts from
    // enqueuedAt, which may lie before dispatch() when the caller passed its own time. A wait of
    // exactly the limit still prints; with a limit of 600 s, one of 600.5 s is dropped and reads
    // as 600 s in the message, the fraction being cut.
    bool discardIfStale(const QueuedJob& queued) const {
        const auto waited = core_->options.clock->now().micros - queued.enqueuedAt.micros;
        const auto limit =
            std::chrono::duration_cast<std::chrono::microseconds>(core_->options.staleAfter);
        if (waited <= limit.count()) return false;
        core_->report(queued, PrintJobOutcome::stale,
                      "Chop-ish eskirgan: navbatda " + std::to_string(waited / 1'000'000) +
                          "s turdi (chegara " + std::to_string(core_->options.staleAfter.count()) +
                          "s). Chek chop ETILMADI — kerak bo'lsa qayta chop eting.",
                      0);
        return true;
    }

    // Static with the worker as a parameter, because a coroutine copies its parameters into its
    // frame but holds a plain this without owning it. The worker thus lives until the drain ends,
    // even after the dispatcher has let go of it.
    static QCoro::Task<void> drain(std::shared_ptr<PrinterWorker> self) {
        self->draining_ = true;
        try {
            // dispatch() returns before anything of the job is done, its result included.
            co_await waitAtLeast(0ms);
            co_await drainQueue(self);
        } catch (...) {
            kLog.severe("print queue stopped", currentExceptionText());
        }
        // Reached after an exception too. If the flag stayed set, enqueue() would never start
        // another drain and dispose() would wait for ever.
        self->draining_ = false;
    }

    static QCoro::Task<void> drainQueue(std::shared_ptr<PrinterWorker> self) {
        const auto gap = self->core_->options.jobGap;
        while (!self->queue_.empty()) {
            // Also across drains: a job that comes in just after the previous one ended still
            // leaves the printer its gap.
            if (self->lastJobEnd_) {
                const auto since = SteadyClock::now() - *self->lastJobEnd_;
                // Only the rest of the gap is waited: with a gap of 300 ms and a job that ended
                // 100 ms ago, 200 ms.
                if (since < gap) co_await waitAtLeast(gap - since);
                // close() or abandon() may have emptied the queue during the wait, and front() of
                // an empty deque is undefined.
                if (self->queue_.empty()) break;
            }
            // Taken only after the gap, so a normal job that arrived during the wait still goes
            // ahead of a background one.
            QueuedJob next = std::move(self->queue_.front());
            self->queue_.pop_front();
            // A stale job sent nothing to the printer, so lastJobEnd_ stays as it was and no new
            // gap begins.
            if (self->discardIfStale(next)) continue;
            // The job has left the queue by now; this flag keeps it in normalJobsAt() through its
            // sends and backoff waits.
            self->inHandNormal_ = !next.background;
            co_await execute(self, std::move(next));
            self->inHandNormal_ = false;
            // A failed job starts a gap as well, since part of it may have reached the printer.
            self->lastJobEnd_ = SteadyClock::now();
        }
    }

    // Each attempt starts from the beginning, with the template, the renderer and the transport
    // that are current by then, so a retry picks up settings changed during the backoff. Only a
    // PrintTransportException can be transient; a rendering error or any other exception fails the
    // job at once.
    static QCoro::Task<void> execute(std::shared_ptr<PrinterWorker> self, QueuedJob queued) {
        Core& core = *self->core_;
        for (int attempt = 1;; ++attempt) {
            std::string error;
            bool transient = false;
            try {
                QCoro::Task<std::optional<ReceiptTemplate>> loading =
                    core.loadTemplate(queued.job.type);
                const std::optional<ReceiptTemplate> receiptTemplate = co_await std::move(loading);
                const auto renderer = core.rendererFor(queued.printer);
                QCoro::Task<QByteArray> rendering =
                    renderer->renderAsync(queued.job, receiptTemplate);
                QByteArray bytes = co_await std::move(rendering);
                // The drawer opens for a sale only, never for a bill.
                if (queued.job.openCashDrawer && queued.job.type == PrintJobType::receipt) {
                    bytes += EscPos::openDrawer();
                }
                // A local copy, because replaceTransport() may swap the member during the send.
                const auto transport = self->transport_;
                // Set before the call, since a coroutine can already run part of its work before
                // it hands back the task.
                self->sending_ = true;
                QCoro::Task<void> sending = transport->send(std::move(bytes));
                co_await std::move(sending);
                // Cleared before the report: a callback that calls setPrinters() then finds no
                // send in progress, and the replaced transport can be released immediately.
                self->sending_ = false;
                self->releaseRetired();
                core.report(queued, PrintJobOutcome::completed, std::nullopt, attempt);
                co_return;
            } catch (const PrintTransportException& e) {
                error = e.toString();
                transient = e.transient();
            } catch (...) {
                error = currentExceptionText();
            }
            // The exception may have come before or during the send, so the flag is reset in
            // either case. Retired transports are released before the backoff and not held through
            // it.
            self->sending_ = false;
            self->releaseRetired();
            if (transient && attempt < core.options.maxAttempts && !self->closed_) {
                // The wait doubles with each attempt up to the cap: a base of 1 s and a cap of 5 s
                // give 1, 2, 4 and then 5 s.
                const auto wait =
                    std::min(core.options.backoffBase * (std::int64_t{1} << (attempt - 1)),
                             core.options.backoffCap);
                co_await waitAtLeast(wait);
                // When the worker was closed during the backoff, control falls through and the job
                // is reported as failed with its last error and the attempts made so far.
                if (!self->closed_) continue;
            }
            core.report(queued, PrintJobOutcome::failed, error, attempt);
            co_return;
        }
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<PrintTransport> transport_;
    PrinterTransportConfig transportSettings_;  // what transport_ was made from
    // Replaced transports that a send may still be using; emptied by releaseRetired().
    std::vector<std::shared_ptr<PrintTransport>> retired_;
    std::deque<QueuedJob> queue_;
    // Unset until the first job ends. The steady clock keeps the gap right when the system time is
    // changed.
    std::optional<SteadyClock::time_point> lastJobEnd_;
    bool draining_ = false;
    bool inHandNormal_ = false;
    bool sending_ = false;
    // Set once and never cleared.
    bool closed_ = false;
};

std::string lowerTrimmed(std::string_view text) {
    const std::string_view trimmed = trimWhitespace(text);
    // Goes through QString so that letters outside ASCII are lowered too, which a bytewise tolower
    // would not do for UTF-8.
    return QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size()))
        .toLower()
        .toStdString();
}

// The text form of a payload value, trimmed; empty for a missing or null one.
std::string trimmedTextAt(const OrderedJson& payload, std::string_view key) {
    const OrderedJson* value = json::find(payload, key);
    return value == nullptr ? std::string()
                            : std::string(trimWhitespace(receipt_text::textForm(*value)));
}

const PrinterConfig* resolvePrinter(const std::vector<PrinterConfig>& printers,
                                    const PrintJob& job) {
    // The first match in list order wins. The result points into the given list and is valid only
    // until that list changes.
    const auto first = [&printers](auto&& matches) -> const PrinterConfig* {
        const auto it = std::find_if(printers.begin(), printers.end(), matches);
        return it == printers.end() ? nullptr : &*it;
    };
    // A named target is binding: when its id is not in the list the result is null, with no
    // fallback to a printer of the fitting role.
    if (job.targetPrinterId) {
        return first([&](const PrinterConfig& p) { return p.id == *job.targetPrinterId; });
    }
    if (job.type == PrintJobType::kitchenTicket) {
        return first([&](const PrinterConfig& p) {
            // With a station named, only a kitchen printer of exactly that station matches;
            // without one, the first kitchen printer does.
            return p.role == PrinterRole::kitchen &&
                   (!job.targetStationId || p.stationId == job.targetStationId);
        });
    }
    return first([](const PrinterConfig& p) { return p.role == PrinterRole::receipt; });
}

// A kitchen ticket that names neither category nor station is headed with its printer's
// station, or the printer's name when it has none.
PrintJob withPrinterContext(PrintJob job, const PrinterConfig& printer) {
    if (job.type != PrintJobType::kitchenTicket) return job;
    const OrderedJson& payload = job.payload.json();
    if (!trimmedTextAt(payload, "categoryName").empty() ||
        !trimmedTextAt(payload, "stationName").empty()) {
        return job;
    }
    // A station of blanks only counts as none, so the printer's name is used.
    const std::string station(trimWhitespace(printer.stationId.value_or("")));
    OrderedJson copy = payload;
    copy["stationName"] = station.empty() ? printer.name : station;
    return job.withPayload(PrintPayload(std::move(copy)));
}

std::string nullOr(const std::optional<std::string>& value) {
    return value ? *value : "null";
}

}  // namespace

// Workers are keyed by endpoint, not by printer id: two list entries with the same host and port
// share one queue and one transport.
struct PrintDispatcher::State {
    std::shared_ptr<Core> core;
    std::vector<PrinterConfig> printers;
    std::map<std::string, std::shared_ptr<PrinterWorker>, std::less<>> workers;
    bool disposed = false;

    // The transport settings of an endpoint: those of its first printer in the list.
    const PrinterConfig* firstWithKey(std::string_view key) const {
        for (const PrinterConfig& printer : printers)
            if (endpointKey(printer) == key) return &printer;
        return nullptr;
    }

    // Runs the callback inside dispatch(), before it returns, and with no attempts counted. Unlike
    // Core::report it does not catch what the callback throws.
    void failAtOnce(const PrintJob& job, std::optional<std::string> printerId,
                    std::string error) const {
        if (!core->onResult) return;
        core->onResult(PrintJobResult{.job = job,
                                      .printerId = std::move(printerId),
                                      .status = PrintJobOutcome::failed,
                                      .error = std::move(error),
                                      .attempts = 0,
                                      .finishedAt = core->options.clock->now()});
    }
};

PrintDispatcher::PrintDispatcher(ResultCallback onResult, TemplateLoader templateLoader,
                                 PrintDispatcherOptions options)
    : state_(std::make_shared<State>()) {
    state_->core = std::make_shared<Core>();
    state_->core->onResult = std::move(onResult);
    state_->core->templateLoader = std::move(templateLoader);
    state_->core->options = std::move(options);
}

PrintDispatcher::~PrintDispatcher() {
    // Workers still sending keep Core alive and would report through it later; the flag turns
    // those reports into nothing. It also covers a dispose() still in progress, whose workers are
    // no longer in the map.
    state_->core->silenced = true;
    for (auto& [key, worker] : state_->workers)
        worker->abandon();
}

void PrintDispatcher::setPrinters(std::vector<PrinterConfig> printers) {
    assertOnEventLoop();
    State& s = *state_;
    s.printers = std::move(printers);
    // Renderers were made from the previous configurations, so they are made anew when next
    // needed.
    s.core->renderers.clear();
    for (auto& [key, worker] : s.workers) {
        const PrinterConfig* endpoint = s.firstWithKey(key);
        // An endpoint that is no longer listed keeps its worker and transport, so the jobs waiting
        // there still print. Unchanged settings keep the transport they have.
        if (endpoint == nullptr || endpoint->transport == worker->transportSettings()) continue;
        try {
            auto transport = s.core->options.transportFactory(*endpoint);
            if (!transport) throw std::runtime_error("no transport made");
            // Reached only with a transport in hand, so a factory that fails leaves this worker as
            // it was and the loop goes on to the others.
            worker->replaceTransport(std::move(transport), endpoint->transport);
        } catch (...) {
            kLog.warning("printer " + escapeForLog(endpoint->id) +
                             ": new transport settings not applied, the previous ones stay",
                         currentExceptionText());
        }
    }
}

const std::vector<PrinterConfig>& PrintDispatcher::printers() const {
    return state_->printers;
}

void PrintDispatcher::dispatch(PrintJob job, PrintPriority priority,
                               std::optional<DateTime> queuedAt) {
    assertOnEventLoop();
    State& s = *state_;
    if (s.disposed) {
        s.failAtOnce(job, std::nullopt, kDisposedError);
        return;
    }
    const PrinterConfig* printer = resolvePrinter(s.printers, job);
    if (printer == nullptr) {
        s.failAtOnce(job, std::nullopt,
                     "No matching printer for " + std::string(enumName(job.type)) +
                         " (target=" + nullOr(job.targetPrinterId) +
                         ", station=" + nullOr(job.targetStationId) + ")");
        return;
    }
    const std::string key = endpointKey(*printer);
    auto it = s.workers.find(key);
    if (it == s.workers.end()) {
        // Never null here: the chosen printer is itself in the list and has this key. The
        // transport follows the first entry with the key, which may be another printer than the
        // chosen one, as in setPrinters().
        const PrinterConfig& endpoint = *s.firstWithKey(key);
        std::shared_ptr<PrintTransport> transport;
        try {
            transport = s.core->options.transportFactory(endpoint);
            if (!transport) throw std::runtime_error("no transport made");
        } catch (...) {
            // No worker has been stored yet, so the next job for this endpoint calls the factory
            // again.
            s.failAtOnce(job, printer->id, currentExceptionText());
            return;
        }
        it = s.workers
                 .emplace(key, std::make_shared<PrinterWorker>(s.core, std::move(transport),
                                                               endpoint.transport))
                 .first;
    }
    // The worker may start printing at once and reach the callback: hold what it needs first.
    const auto worker = it->second;
    // The pointer leads into the printer list, which setPrinters() replaces, so the queued job
    // gets its own copy.
    PrinterConfig chosen = *printer;
    PrintJob queuedJob = withPrinterContext(std::move(job), chosen);
    worker->enqueue(QueuedJob{.job = std::move(queuedJob),
                              .printer = std::move(chosen),
                              .enqueuedAt = queuedAt ? *queuedAt : s.core->options.clock->now(),
                              .background = priority == PrintPriority::background});
}

// Makes the same choice as dispatch() without queueing anything, and returns a copy that outlasts
// a change of the list.
std::optional<PrinterConfig> PrintDispatcher::route(const PrintJob& job) const {
    const PrinterConfig* printer = resolvePrinter(state_->printers, job);
    if (printer == nullptr) return std::nullopt;
    return *printer;
}

// Counts for the endpoint, so two printers at one address give the same number. One normal job in
// hand, two normal and three background jobs waiting give 3.
std::int64_t PrintDispatcher::normalJobsAt(const PrinterConfig& printer) const {
    const auto it = state_->workers.find(endpointKey(printer));
    if (it == state_->workers.end()) return 0;
    const PrinterWorker& worker = *it->second;
    std::int64_t count = worker.printingNormalJob() ? 1 : 0;
    for (const QueuedJob& queued : worker.queue())
        if (!queued.background) ++count;
    return count;
}

// Counts waiting jobs of both priorities by printer id and leaves out the job in hand. Listed
// printers appear with 0 when idle; one removed from the list still appears while it has jobs
// waiting, because the lookup adds its entry.
std::map<std::string, std::int64_t> PrintDispatcher::queueDepths() const {
    std::map<std::string, std::int64_t> depths;
    for (const PrinterConfig& printer : state_->printers)
        depths.emplace(printer.id, 0);
    for (const auto& [key, worker] : state_->workers)
        for (const QueuedJob& queued : worker->queue())
            ++depths[queued.printer.id];
    return depths;
}

QCoro::Task<void> PrintDispatcher::dispose() {
    assertOnEventLoop();
    // Held across the waits: the dispatcher itself may be destroyed meanwhile.
    const std::shared_ptr<State> state = state_;
    // A second call returns at once, even while the first is still waiting for its workers.
    if (state->disposed) co_return;
    // Set before any callback runs, so a dispatch() made from one is refused and cannot create a
    // new worker.
    state->disposed = true;
    // Taken out of the state first, so nothing called back or run during the waits can change the
    // map these loops walk.
    auto workers = std::exchange(state->workers, {});
    for (auto& [key, worker] : workers) {
        for (const QueuedJob& queued : worker->close()) {
            state->core->report(queued, PrintJobOutcome::failed, kDisposedError, 0);
        }
    }
    // The job in hand ends within its transport's limits and reports; nothing follows it.
    for (auto& [key, worker] : workers) {
        // Checked every 10 ms. A worker in backoff sleeps its wait out before it sees that it is
        // closed, so disposal can take that long.
        while (worker->draining())
            co_await QCoro::sleepFor(10ms);
    }
    // Starts only after every drain has ended, since a send might still be using its transport.
    for (auto& [key, worker] : workers) {
        QCoro::Task<void> releasing = worker->releaseAll();
        co_await std::move(releasing);
    }
    state->core->renderers.clear();
}

std::string PrintDispatcher::endpointKey(const PrinterConfig& printer) {
    const auto& settings = printer.transport.settings;
    if (const auto* tcp = std::get_if<TcpPrinterTransport>(&settings)) {
        return "tcp://" + lowerTrimmed(tcp->host) + ":" + std::to_string(tcp->port);
    }
    if (const auto* system = std::get_if<SystemPrinterTransport>(&settings)) {
        return "system://" + lowerTrimmed(system->queue);
    }
    // There is no shared device to guard here, so each printer id gets a queue of its own.
    return "noop://" + printer.id;
}

}  // namespace kelmor
