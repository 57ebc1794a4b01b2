// Makes fiscalisation durable: every sale and refund is stored as one job of the fiscal queue
// (one per payment and operation) before the fiscal module is asked; the first attempt runs at
// once for the caller, and a periodic drain pass retries the jobs still pending until each
// ends in SUCCESS or FAILED.
//
// A receipt must never reach the module twice, since the module has no key by which it could
// notice a second one. So: one attempt per job at a time in the whole process, and one attempt
// per module at a time (the module works one receipt at a time); a mark committed
// on the job before the receipt is handed over and cleared by the write of what came of it;
// a job whose handing-over ended without an answer (a lost answer, a killed process) is given
// up as "in doubt" rather than sent again, unless it carries a provider's token under which the
// same receipt can be committed again; and an answer whose write failed is kept in memory and
// written later, never fetched again.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/timer_source.h"
#include "fiscal_client/core/fiscal_call_line.h"
#include "fiscal_client/core/fiscal_provider.h"
#include "local_db/src/dao/fiscal_outbox_dao.h"
#include "server/fiscal/timer_wait.h"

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

class AsyncLatch;

namespace db {
class AppDatabase;
}

struct FiscalOutboxOptions {
    // Between drain passes.
    std::chrono::milliseconds retryInterval{std::chrono::seconds(30)};
    // After a failed attempt of a pass, before the next one.
    std::chrono::milliseconds pause{250};
    // Attempts the module answered with a failure before a job is given up.
    int maxAttempts = db::fiscal_outbox::kMaxAttempts;
    // Failed attempts a pass makes before it ends; attempts that succeed do not count.
    int failuresPerPass = 5;
    // A success the module gave whose write failed: written again this often, so many times,
    // then at every drain pass.
    std::chrono::milliseconds successWriteRetryDelay{std::chrono::seconds(1)};
    int successWriteRetries = 3;
};

// What every instance of the service in one process shares: the jobs whose attempt is under
// way, the answers the module gave that could not be written yet, and whether the jobs an
// earlier run left half-sent were looked at. One for the life of the process (its container),
// so that a service rebuilt on a reload sees the attempts its predecessor still waits for.
class FiscalOutboxFlights {
public:
    // The jobs nobody may hand to the module now: an attempt is under way, or the module
    // registered them and the success is not written yet.
    std::vector<std::int64_t> heldJobs() const;
    bool holds(std::int64_t job) const;
    // The line of the module that serves a provider kind: an attempt waits there before it
    // marks its job as handed over and asks the module, so that the module gets one receipt at
    // a time and a receipt's time-out counts only while the module serves it.
    std::shared_ptr<FiscalCallLine> lineOf(const std::string& providerKind);

    // The service's own bookkeeping; nothing else touches it.
    enum class End {
        fiscalised,    // the result came from the module, from the job or from memory
        failed,        // the module answered a failure, or the job was given up
        notDelivered,  // nothing reached the module (or nothing that could make a receipt)
        nothingToDo,   // no job, or a job that is final or must not be sent
    };
    struct Outcome {
        End end = End::nothingToDo;
        std::optional<FiscalResult> result;
        bool fromModule = false;  // the module gave the result in this attempt
        bool inDoubt = false;     // the job is held in doubt (now or from before)
        // The job was given up (FAILED, not in doubt): its error; no drain pass sends it again.
        std::optional<std::string> givenUp;
    };
    struct Flight {
        std::shared_ptr<AsyncLatch> done;
        Outcome outcome;
    };
    struct Unwritten {
        db::FiscalAnswer answer;
        FiscalResult result;
        std::unique_ptr<TimerHandle> retry;
    };

    std::map<std::int64_t, std::shared_ptr<Flight>> flights_;
    std::map<std::int64_t, Unwritten> unwritten_;
    std::shared_ptr<AsyncLatch> recovery_;
    std::map<std::string, std::shared_ptr<FiscalCallLine>> lines_;
};

// What a submission came to: the receipt's result, or none and why: the job is held in doubt
// (handed to the module once, nobody saw the answer), given up (the module refused it for
// good, or every attempt failed), or pending (a drain pass tries it again).
struct FiscalSubmitOutcome {
    std::optional<FiscalResult> result;
    bool inDoubt = false;
    std::optional<std::string> givenUp;  // the error the job was given up with

    bool operator==(const FiscalSubmitOutcome&) const = default;
};

// Made with std::make_shared: a coroutine under way keeps the service alive. Lives on the
// event loop.
class FiscalOutboxService final : public std::enable_shared_from_this<FiscalOutboxService> {
public:
    // The provider of a job's provider kind; the same object for as long as attempts need it.
    using ProviderFor = std::function<std::shared_ptr<FiscalProvider>(const std::string& kind)>;
    // A job died of a fault of the module itself (isModuleFault of its error text).
    using ModuleFault = std::function<void(const std::string& errorText)>;
    // A job reached SUCCESS later than the submission that stored it: by a drain pass or by a
    // later submission. Its first outcome has been reported as something else already.
    using Fiscalised = std::function<void(const db::FiscalOutboxRow& job, const FiscalResult&)>;

    // Without `flights` the service keeps its own (one service in the process). The clock
    // must outlive the service and every attempt it started.
    FiscalOutboxService(std::shared_ptr<db::AppDatabase> database, ProviderFor providerFor,
                        ModuleFault onModuleFault = {},
                        std::shared_ptr<FiscalOutboxFlights> flights = nullptr,
                        FiscalOutboxOptions options = {}, const TimerSource& timers = qtTimers(),
                        const Clock& clock = systemClock());
    ~FiscalOutboxService();

    // Stores the receipt as the job of its payment and operation (a refund is a job of its
    // own), unless the job exists, and answers its result: the stored one of a SUCCESS job,
    // else the outcome of an attempt (joining the one under way). Absent while the receipt is
    // not fiscalised: a failure, a job given up in doubt, a disposed service. Bad receipts and
    // database failures reach the caller.
    QCoro::Task<std::optional<FiscalResult>> submitReceipt(std::string paymentId,
                                                           FiscalReceipt receipt);
    // As submitReceipt, telling a job held in doubt from a pending one.
    QCoro::Task<FiscalSubmitOutcome> submit(std::string paymentId, FiscalReceipt receipt);

    // Starts the periodic drain pass (the first one an interval from now) and looks at once at
    // the jobs an earlier run left half-sent; does nothing while started.
    void start();
    // Stops the timer and every pass and pause under way; an attempt waiting for the module
    // still writes what comes of it. start() afterwards starts anew.
    void dispose();
    bool isStarted() const { return static_cast<bool>(timer_); }

    // One drain pass, as the timer runs it; returns at once while another pass runs.
    QCoro::Task<void> drainOnce();

    // Waits until no attempt of the process (of this service or another sharing its flights)
    // is under way, at most `timeout`; true when none is left. The shutdown waits so before the
    // database closes: an attempt cut off after the module took the receipt would leave it in
    // doubt.
    QCoro::Task<bool> settle(std::chrono::milliseconds timeout);

    void setOnFiscalised(Fiscalised hook) { onFiscalised_ = std::move(hook); }

    // What an attempt needs, held by shared ownership so that it outlives a disposed service.
    struct Context;

private:
    using Outcome = FiscalOutboxFlights::Outcome;

    static QCoro::Task<void> drainDetached(std::shared_ptr<FiscalOutboxService> self);
    static QCoro::Task<void> recoverDetached(std::shared_ptr<const Context> ctx);
    bool alive(std::uint64_t generation) const { return generation == generation_; }

    std::shared_ptr<const Context> ctx_;
    FiscalOutboxOptions options_;
    const TimerSource& timers_;
    Fiscalised onFiscalised_;
    std::unique_ptr<TimerHandle> timer_;
    TimerWait pause_;
    std::uint64_t generation_ = 0;
    bool draining_ = false;
};

}  // namespace kelmor
