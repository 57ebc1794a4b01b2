/*
 * Delivers fiscal receipts through a stored queue, writing the job down before the module is
 * asked. submit() finds or stores a job and attempts it at once, while drainOnce() works through
 * pending jobs on a timer. Both first await recover(), which handles jobs an earlier run left half
 * done, and both go through attempt(), which allows one running attempt per job. runAttempt() then
 * goes in a fixed order: prepare, keep the token, mark the commit, commit, record the answer.
 * Running attempts, unwritten answers and provider lines live in the flights object, which several
 * services can share.
 */
#include "server/fiscal/fiscal_outbox_service.h"

#include "core/utils/decoding_error.h"
#include "core/utils/guarded_call.h"
#include "core/utils/json_parse.h"
#include "core/utils/logger.h"
#include "core/utils/thread_checks.h"
#include "local_db/src/database/app_database.h"
#include "server/core/async_latch.h"
#include "server/fiscal/fiscal_block_state.h"

#include <nlohmann/json.hpp>

#include <QDeadlineTimer>

#include <algorithm>
#include <exception>
#include <utility>

namespace kelmor {

namespace {

const Logger kFiscalOutboxServiceLog{"fiscal_outbox"};

using db::Db;
using db::FiscalOutboxRow;
using End = FiscalOutboxFlights::End;
using Outcome = FiscalOutboxFlights::Outcome;
namespace fo = db::fiscal_outbox;

std::string jobText(const FiscalOutboxRow& row) {
    return std::to_string(row.id);
}

// Gives a result only when both the sign and the receipt number are present and not empty, so a
// SUCCESS row without a sign yields none. The QR link may be missing and becomes an empty text;
// the terminal id is not filled in here.
std::optional<FiscalResult> rowToResult(const FiscalOutboxRow& row) {
    if (!row.fiscalSign || row.fiscalSign->empty() || !row.receiptSeq || row.receiptSeq->empty())
        return std::nullopt;
    return FiscalResult{.fiscalSign = *row.fiscalSign,
                        .receiptSeq = *row.receiptSeq,
                        .qrUrl = row.qrUrl.value_or("")};
}

FiscalReceipt decodeReceipt(const FiscalOutboxRow& row) {
    const OrderedJson json = parseJsonOrDiscarded(row.requestJson);
    if (json.is_discarded() || !json.is_object()) {
        // runAttempt() decodes inside its try block, so this error is handled like a failed
        // prepare(), with the receipt not yet handed over.
        throw DecodingError("the stored receipt of job " + jobText(row) + " is not a JSON object");
    }
    // The stored format picks the reader. fromJson() is the counterpart of the toJson() text that
    // submit() stores.
    if (row.payloadFormat == fo::kFormatRahmatV1)
        return FiscalReceipt::legacyRahmatPassthrough(json);
    return FiscalReceipt::fromJson(json);
}

// An empty token counts as none. The token decides what follows a commit whose end is unknown:
// with one the commit can be repeated, without one the job is held in doubt.
bool hasToken(const FiscalOutboxRow& row) {
    return row.submissionToken && !row.submissionToken->empty();
}

std::string commitStartedText(const DateTime& at) {
    return "commit " + at.toString() + " da boshlangan, natijasi yozilmagan";
}

}  // namespace

// What an attempt needs, kept apart from the service so that a coroutine holding this pointer can
// finish after the service is gone. It is filled in the constructor and const from then on; the
// changing state sits behind flights. The timers and the clock are plain pointers, so they must
// outlive every holder of the context.
struct FiscalOutboxService::Context {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<const db::FiscalOutboxDao> dao;
    std::shared_ptr<FiscalOutboxFlights> flights;
    ProviderFor providerFor;
    ModuleFault onModuleFault;
    FiscalOutboxOptions options;
    const TimerSource* timers;
    const Clock* clock;
};

namespace {

using Context = FiscalOutboxService::Context;
using ContextPtr = std::shared_ptr<const Context>;

// Does nothing without a callback or when the text names no module fault. Both callers have
// already stored the job as given up, so the callback cannot change what happens to the job.
void reportModuleFault(const Context& ctx, const std::string& text) {
    if (!ctx.onModuleFault || !isModuleFault(text)) return;
    guardedCall(kFiscalOutboxServiceLog, "module fault callback", [&] { ctx.onModuleFault(text); });
}

// Gives the job up without sending it again: the module may hold it already.
QCoro::Task<Outcome> holdInDoubt(ContextPtr ctx, FiscalOutboxRow row, std::string known) {
    // The wording of this text is what marks the row: submit() and runAttempt() later pass the
    // stored error to isInDoubtError() to tell this job from other FAILED ones, which may be
    // attempted again.
    const std::string error = fo::inDoubtErrorText(known);
    const auto dao = ctx->dao;
    auto write = [dao, jobId = row.id, error](Db& c) { return dao->markDead(c, jobId, error); };
    co_await ctx->database->run(std::move(write));
    kFiscalOutboxServiceLog.severe("attempt id=" + jobText(row) + " payment=" + row.paymentId +
                                   " natija noaniq — modulga qayta yuborilmaydi: " + known);
    // End::failed makes a drain pass count this job among its failures; inDoubt tells the
    // submitter why there is no result.
    co_return Outcome{.end = End::failed, .inDoubt = true};
}

// Declared ahead because the two functions call each other: the timer starts a write, and a write
// that fails sets the next timer.
QCoro::Task<void> writeUnwritten(std::weak_ptr<const Context> weak, std::int64_t jobId,
                                 int triesLeft);

void scheduleUnwritten(const ContextPtr& ctx, std::int64_t jobId, int triesLeft) {
    // Nothing is set when the answer has been written meanwhile or the tries are used up. Starting
    // with 3, timed writes run with 3, 2 and 1 left, and the call with 0 returns here. The entry
    // then stays in memory and the next drain pass tries it again.
    const auto it = ctx->flights->unwritten_.find(jobId);
    if (it == ctx->flights->unwritten_.end() || triesLeft <= 0) return;
    // The context owns the flights, which own this entry and its timer, so a strong reference in
    // the callback would be a cycle.
    const std::weak_ptr<const Context> weak = ctx;
    it->second.retry =
        ctx->timers->singleShot(ctx->options.successWriteRetryDelay, [weak, jobId, triesLeft] {
            writeUnwritten(weak, jobId, triesLeft);
        });
}

// Writes a success the module gave whose first write failed; true once it is written (or
// the job is gone).
QCoro::Task<bool> tryWriteUnwritten(ContextPtr ctx, std::int64_t jobId) {
    const auto it = ctx->flights->unwritten_.find(jobId);
    // A timed retry and a drain pass can both come here for the same job. Whichever writes first
    // erases the entry, and the other takes its absence as done.
    if (it == ctx->flights->unwritten_.end()) co_return true;
    const auto dao = ctx->dao;
    // The answer is copied into the lambda because the entry may be erased by another writer while
    // this write is awaited.
    auto write = [dao, jobId, answer = it->second.answer](Db& c) {
        return dao->markSuccess(c, jobId, answer);
    };
    try {
        co_await ctx->database->run(std::move(write));
    } catch (const std::exception& e) {
        kFiscalOutboxServiceLog.warning(
            "job id=" + std::to_string(jobId) + " SUCCESS hali yozilmadi", e.what());
        co_return false;
    }
    // Erased by key, since the iterator may be stale after the wait, and not before the write
    // succeeded: until then the entry is what keeps the job from being sent again.
    ctx->flights->unwritten_.erase(jobId);
    kFiscalOutboxServiceLog.info("job id=" + std::to_string(jobId) + " SUCCESS xotiradan yozildi");
    co_return true;
}

QCoro::Task<void> writeUnwritten(std::weak_ptr<const Context> weak, std::int64_t jobId,
                                 int triesLeft) {
    // Once nobody holds the context the retries end; otherwise this reference keeps it alive
    // during the write.
    const ContextPtr ctx = weak.lock();
    if (!ctx) co_return;
    if (!co_await tryWriteUnwritten(ctx, jobId)) scheduleUnwritten(ctx, jobId, triesLeft - 1);
}

// The three ways an attempt that failed can end (and a fourth: not delivered).
QCoro::Task<Outcome> handleAttemptError(ContextPtr ctx, FiscalOutboxRow row,
                                        std::shared_ptr<FiscalProvider> provider,
                                        std::exception_ptr failure, bool handedOver,
                                        std::optional<DateTime> handedOverAt) {
    // These defaults stay for an exception that is not a std::exception. With no known outcome it
    // is neither undelivered nor permanent, so it counts as an ordinary failed attempt.
    std::string text = "unknown error";
    std::optional<FiscalCallOutcome> how;
    bool permanent = false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = e.what();
        how = fiscalCallOutcomeOf(e);
        // Only the module's own answer can say that sending the receipt again is pointless.
        permanent = how == FiscalCallOutcome::answered && provider->isPermanentError(e);
    } catch (...) {
    }
    const auto dao = ctx->dao;
    const std::int64_t jobId = row.id;

    // All three must hold: the receipt was handed over, the end of the call is unknown, and there
    // is no token to repeat the commit with. With a token the same error goes to the next branch,
    // which leaves the attempt count as it was.
    if (handedOver && how == FiscalCallOutcome::inDoubt && !hasToken(row)) {
        co_return co_await holdInDoubt(
            ctx, row, commitStartedText(handedOverAt.value_or(DateTime::now())) + ": " + text);
    }
    if (how && *how != FiscalCallOutcome::answered) {
        // The module did not answer: not one of its attempts, and nothing to judge it by.
        auto write = [dao, jobId, count = row.attemptCount, text](Db& c) {
            return dao->markFailedAttempt(c, jobId, count, text);
        };
        co_await ctx->database->run(std::move(write));
        kFiscalOutboxServiceLog.fine("attempt id=" + jobText(row) + " yetkazilmadi (" +
                                     std::string(fiscalCallOutcomeName(*how)) + ") — " + text);
        co_return Outcome{.end = End::notDelivered};
    }
    // One such answer is enough to give the job up, however many attempts it has left.
    if (permanent) {
        const std::string error = fo::permanentErrorText(text);
        auto write = [dao, jobId, error](Db& c) { return dao->markDead(c, jobId, error); };
        co_await ctx->database->run(std::move(write));
        kFiscalOutboxServiceLog.warning("attempt id=" + jobText(row) + " FAILED (permanent) — " +
                                        text);
        reportModuleFault(*ctx, text);
        co_return Outcome{.end = End::failed, .givenUp = error};
    }
    const int max = ctx->options.maxAttempts;
    // The stored count does not yet include the attempt that just failed, hence the + 1. With a
    // maximum of 5, a stored 3 gives 4 < 5 and the job is kept with count 4; a stored 4 gives 5 <
    // 5, which is false, and the job is given up below.
    if (row.attemptCount + 1 < max) {
        kFiscalOutboxServiceLog.fine("attempt id=" + jobText(row) + " fail (" +
                                     std::to_string(row.attemptCount + 1) + "/" +
                                     std::to_string(max) + ") — " + text);
        auto write = [dao, jobId, count = row.attemptCount + 1, text](Db& c) {
            return dao->markFailedAttempt(c, jobId, count, text);
        };
        co_await ctx->database->run(std::move(write));
        co_return Outcome{.end = End::failed};
    }
    const std::string error = fo::maxRetryErrorText(max, text);
    auto write = [dao, jobId, error](Db& c) { return dao->markDead(c, jobId, error); };
    co_await ctx->database->run(std::move(write));
    kFiscalOutboxServiceLog.warning("attempt id=" + jobText(row) + " FAILED (max retry) — " + text);
    reportModuleFault(*ctx, text);
    co_return Outcome{.end = End::failed, .givenUp = error};
}

// One attempt of a job this caller holds (its flight is registered). `created` is the job as
// this caller has just inserted it, if it did: nobody else can have attempted it yet.
QCoro::Task<Outcome> runAttempt(ContextPtr ctx, std::int64_t jobId,
                                std::optional<FiscalOutboxRow> created) {
    const auto dao = ctx->dao;
    std::optional<FiscalOutboxRow> found = std::move(created);
    if (!found) {
        // Read afresh: the job may have changed while this caller waited for its turn.
        auto find = [dao, jobId](Db& c) { return dao->findById(c, jobId); };
        found = co_await ctx->database->run(std::move(find));
    }
    // The row can be gone, for example purged while this caller waited; nothing is sent then.
    if (!found) co_return Outcome{};
    const FiscalOutboxRow row = *found;
    // Another attempt finished the job in the meantime, so the stored answer is returned and the
    // module is not asked.
    if (row.status == fo::kSuccess) {
        co_return Outcome{.end = End::fiscalised, .result = rowToResult(row)};
    }
    // Just the jobs in doubt stop here. A job that is FAILED for another reason goes on, so
    // submitting its payment again gives it a new attempt.
    if (row.status == fo::kFailed && row.error && fo::isInDoubtError(*row.error)) {
        co_return Outcome{.inDoubt = true};
    }
    // The row does not show the success yet, but the module has already given its answer. Without
    // this check the same receipt would be sent a second time.
    if (const auto it = ctx->flights->unwritten_.find(jobId);
        it != ctx->flights->unwritten_.end()) {
        co_return Outcome{.end = End::fiscalised, .result = it->second.result};
    }

    const std::shared_ptr<FiscalProvider> provider = ctx->providerFor(row.provider);
    // An earlier attempt handed the receipt over and nobody learned what came of it.
    const bool resumed = row.commitStartedAt.has_value();
    if (resumed && !hasToken(row)) {
        co_return co_await holdInDoubt(ctx, row, commitStartedText(*row.commitStartedAt));
    }
    // The module's turn, held until what came of the attempt is written: a receipt waiting
    // behind another is neither marked as handed over nor timed while it waits.
    QCoro::Task<FiscalCallLine::Turn> waitingTurn = ctx->flights->lineOf(row.provider)->take();
    const FiscalCallLine::Turn turn = co_await std::move(waitingTurn);

    // Failures are carried out of the catch blocks in this pointer because C++ does not allow
    // co_await inside a handler, and handling them needs database writes.
    std::exception_ptr failure;
    std::optional<FiscalSubmission> submission;
    try {
        FiscalReceipt receipt = decodeReceipt(row);
        // A stored token means prepare() has been done by an earlier attempt, so this one goes
        // straight to the commit with that token.
        if (hasToken(row)) {
            kFiscalOutboxServiceLog.fine("row=" + jobText(row) + " token mavjud (" +
                                         *row.submissionToken + ") — commit dan davom");
            submission =
                FiscalSubmission{.token = row.submissionToken, .receipt = std::move(receipt)};
        } else {
            submission = co_await provider->prepare(std::move(receipt));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Passing false for the handover matters: nothing has been committed yet, so even a call
        // with an unknown end leads to a later attempt and not to a job in doubt.
        co_return co_await handleAttemptError(ctx, row, provider, failure, false, std::nullopt);
    }
    // The new token is stored before the commit is marked. If the process ends during the commit,
    // the next run finds mark and token together and can repeat the commit. If this write fails,
    // the exception ends the attempt before the module is asked to commit.
    if (!hasToken(row) && submission->token && !submission->token->empty()) {
        auto keep = [dao, jobId, token = *submission->token](Db& c) {
            return dao->recordSubmissionToken(c, jobId, token);
        };
        co_await ctx->database->run(std::move(keep));
    }

    // From here the module may register the receipt: the mark is on disk before it is asked.
    const DateTime handedOverAt = resumed ? *row.commitStartedAt : ctx->clock->now();
    if (!resumed) {
        auto mark = [dao, jobId](Db& c) { return dao->markCommitStarted(c, jobId); };
        co_await ctx->database->run(std::move(mark));
    }
    // The row was read before prepare() and may lack the token just received. This copy carries
    // it, so that handleAttemptError() sees a commit that can be repeated; with the old row it
    // would hold the job in doubt.
    FiscalOutboxRow handed = row;
    if (submission->token) handed.submissionToken = submission->token;
    std::optional<FiscalResult> result;
    try {
        result = co_await provider->commit(*submission);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_return co_await handleAttemptError(ctx, handed, provider, failure, true, handedOverAt);
    }

    const db::FiscalAnswer answer{.fiscalSign = result->fiscalSign,
                                  .receiptSeq = result->receiptSeq,
                                  .qrUrl = result->qrUrl,
                                  .terminalId = result->terminalId};
    auto record = [dao, jobId, answer](Db& c) { return dao->markSuccess(c, jobId, answer); };
    // A failed write must not look like a failed attempt, since the module has already accepted
    // the receipt. The error is therefore kept here and the attempt still ends as fiscalised.
    try {
        co_await ctx->database->run(std::move(record));
    } catch (const std::exception& e) {
        failure = std::current_exception();
        kFiscalOutboxServiceLog.warning(
            "attempt id=" + jobText(row) +
                " SUCCESS yozilmadi — natija xotirada, modulga qayta yuborilmaydi",
            e.what());
    }
    if (failure) {
        // The module has registered it: what it gave is written later, never fetched again.
        ctx->flights->unwritten_[jobId] =
            FiscalOutboxFlights::Unwritten{.answer = answer, .result = *result};
        // While the entry exists, heldJobs() makes drain passes skip the job and runAttempt()
        // answers from memory.
        scheduleUnwritten(ctx, jobId, ctx->options.successWriteRetries);
    }
    kFiscalOutboxServiceLog.fine("attempt id=" + jobText(row) +
                                 " SUCCESS sign=" + result->fiscalSign);
    // Also reached when the answer is still unwritten. fromModule marks the result as new, which
    // is what the callers check before they run onFiscalised_.
    co_return Outcome{.end = End::fiscalised, .result = std::move(result), .fromModule = true};
}

// The attempt of a job: the one under way, joined, or a new one. Only the caller that made
// the attempt learns that the result came from the module now.
QCoro::Task<Outcome> attempt(ContextPtr ctx, std::int64_t jobId,
                             std::optional<FiscalOutboxRow> created = std::nullopt) {
    FiscalOutboxFlights& flights = *ctx->flights;
    if (const auto it = flights.flights_.find(jobId); it != flights.flights_.end()) {
        // The owner of the flight erases the map entry before opening the latch, so a waiting
        // caller needs its own reference and must not use the iterator afterwards.
        const std::shared_ptr<FiscalOutboxFlights::Flight> flight = it->second;
        co_await flight->done->wait();
        // If the attempt ended with an exception, its owner alone receives it; callers that joined
        // read an outcome that was never filled in. Clearing fromModule keeps them from announcing
        // a result the owner announces.
        Outcome joined = flight->outcome;
        joined.fromModule = false;
        co_return joined;
    }
    auto flight = std::make_shared<FiscalOutboxFlights::Flight>();
    flight->done = std::make_shared<AsyncLatch>();
    // Registered with no suspension since the lookup, so on the event loop no second caller can
    // slip in and start the same job.
    flights.flights_[jobId] = flight;
    std::exception_ptr failure;
    try {
        flight->outcome = co_await runAttempt(ctx, jobId, std::move(created));
    } catch (...) {
        failure = std::current_exception();
    }
    // Removed before the latch opens, so a woken caller that asks again starts a new attempt
    // instead of joining a finished one. Both steps follow the try block because they are needed
    // after a failure too: otherwise the callers that joined would wait for good.
    flights.flights_.erase(jobId);
    flight->done->open();
    if (failure) std::rethrow_exception(failure);
    // A copy: QCoro's Task moves from an lvalue given to co_return, and the callers that joined
    // this flight read the outcome after it.
    Outcome outcome = flight->outcome;
    co_return outcome;
}

// Works through the jobs one after another, and a failed one does not stop the rest. recover()
// does not await it, so errors are logged here instead of being passed on.
QCoro::Task<void> commitAgain(ContextPtr ctx, std::vector<std::int64_t> jobs) {
    for (const std::int64_t jobId : jobs) {
        try {
            co_await attempt(ctx, jobId);
        } catch (...) {
            kFiscalOutboxServiceLog.warning(
                "job id=" + std::to_string(jobId) + " qayta commit xato", currentExceptionText());
        }
    }
}

// Once per process (per flights): the jobs a run that ended left handed over without an
// outcome. Without a token they are given up in doubt; with one they are committed again.
QCoro::Task<void> recover(ContextPtr ctx) {
    FiscalOutboxFlights& flights = *ctx->flights;
    // The latch stays in place after it opens, so the search is done once for these flights, even
    // if it failed. Callers that arrive during it wait for its end, so they do not act on a
    // half-checked queue.
    if (flights.recovery_) {
        const std::shared_ptr<AsyncLatch> latch = flights.recovery_;
        co_await latch->wait();
        co_return;
    }
    const std::shared_ptr<AsyncLatch> latch = std::make_shared<AsyncLatch>();
    flights.recovery_ = latch;
    std::vector<std::int64_t> resume;
    try {
        const auto dao = ctx->dao;
        auto find = [dao](Db& c) { return dao->pendingWithCommitStarted(c); };
        const std::vector<FiscalOutboxRow> interrupted =
            co_await ctx->database->run(std::move(find));
        for (const FiscalOutboxRow& row : interrupted) {
            // A job in flight or with an unwritten answer belongs to this run. Its mark is not a
            // leftover, and giving it up here would contradict the attempt that is still working
            // on it.
            if (flights.holds(row.id)) continue;
            if (hasToken(row)) {
                resume.push_back(row.id);
                continue;
            }
            // The mark is read without a check, which relies on the query returning rows that have
            // one.
            co_await holdInDoubt(ctx, row, commitStartedText(*row.commitStartedAt));
        }
    } catch (...) {
        // Each of them is still caught by its next attempt, which sees the mark.
        kFiscalOutboxServiceLog.warning("yarim qolgan cheklarni tekshirib bo'lmadi",
                                        currentExceptionText());
    }
    // Opened after a failure as well; otherwise later submissions and drain passes would never get
    // past recover().
    latch->open();
    // Not awaited: the caller that happened to come first (a sale, say) does not wait for them.
    if (!resume.empty()) commitAgain(ctx, std::move(resume));
}

}  // namespace

// A job whose answer could not be written is in both maps until its flight ends, so its id may
// appear twice. The drain pass uses the list just to leave jobs out.
std::vector<std::int64_t> FiscalOutboxFlights::heldJobs() const {
    std::vector<std::int64_t> held;
    held.reserve(flights_.size() + unwritten_.size());
    for (const auto& [jobId, flight] : flights_)
        held.push_back(jobId);
    for (const auto& [jobId, unwritten] : unwritten_)
        held.push_back(jobId);
    return held;
}

bool FiscalOutboxFlights::holds(std::int64_t job) const {
    return flights_.contains(job) || unwritten_.contains(job);
}

// The line for a kind is made at first use and then shared. Services with the same flights
// therefore queue behind each other for a provider kind.
std::shared_ptr<FiscalCallLine> FiscalOutboxFlights::lineOf(const std::string& providerKind) {
    std::shared_ptr<FiscalCallLine>& line = lines_[providerKind];
    if (!line) line = std::make_shared<FiscalCallLine>();
    return line;
}

FiscalOutboxService::FiscalOutboxService(std::shared_ptr<db::AppDatabase> database,
                                         ProviderFor providerFor, ModuleFault onModuleFault,
                                         std::shared_ptr<FiscalOutboxFlights> flights,
                                         FiscalOutboxOptions options, const TimerSource& timers,
                                         const Clock& clock)
    : options_(options), timers_(timers) {
    auto ctx = std::make_shared<Context>();
    ctx->database = std::move(database);
    ctx->dao = std::make_shared<const db::FiscalOutboxDao>(clock);
    // Without flights from outside the service makes its own. Handing a successor the same ones
    // lets it join running attempts and see answers still to be written.
    ctx->flights = flights ? std::move(flights) : std::make_shared<FiscalOutboxFlights>();
    ctx->providerFor = std::move(providerFor);
    ctx->onModuleFault = std::move(onModuleFault);
    ctx->options = options;
    ctx->timers = &timers;
    ctx->clock = &clock;
    ctx_ = std::move(ctx);
}

FiscalOutboxService::~FiscalOutboxService() = default;

// Passes on the result alone, so an empty answer may mean pending, in doubt or given up; submit()
// tells these apart.
QCoro::Task<std::optional<FiscalResult>> FiscalOutboxService::submitReceipt(std::string paymentId,
                                                                            FiscalReceipt receipt) {
    FiscalSubmitOutcome outcome = co_await submit(std::move(paymentId), std::move(receipt));
    co_return std::move(outcome.result);
}

QCoro::Task<FiscalSubmitOutcome> FiscalOutboxService::submit(std::string paymentId,
                                                             FiscalReceipt receipt) {
    assertOnEventLoop();
    const auto self = shared_from_this();
    // dispose() raises generation_, so comparing this value after a wait shows whether the service
    // was disposed in between.
    const std::uint64_t generation = generation_;
    const ContextPtr ctx = ctx_;
    co_await recover(ctx);

    db::FiscalJobRequest job{
        .operationType = receipt.operation == FiscalOperation::refund ? fo::kRefundOperation
                                                                      : fo::kSaleOperation,
        .paymentId = paymentId,
        .requestJson = receipt.toJson().dump(),
        .shiftId = receipt.shiftId,
        .provider = std::string(fo::kProviderRahmat),
    };
    // Stored whatever happens next: absent tells the caller "pending", so it must be queued.
    const auto dao = ctx->dao;
    // Lookup and insert share one transaction, so two submissions of a payment do not both insert.
    // The key is payment and operation together: a sale and its refund are two jobs. When the job
    // exists already, the stored receipt is the one sent and the newly given one is not used.
    auto store = [dao, job = std::move(job)](Db& c) {
        std::optional<FiscalOutboxRow> stored =
            dao->findByPaymentAndOperation(c, job.paymentId, job.operationType);
        if (stored) return std::make_pair(std::move(*stored), false);
        return std::make_pair(dao->enqueue(c, job), true);
    };
    const std::pair<FiscalOutboxRow, bool> stored =
        co_await ctx->database->transaction(std::move(store));
    const FiscalOutboxRow& row = stored.first;
    const bool created = stored.second;

    if (row.status == fo::kSuccess) {
        kFiscalOutboxServiceLog.fine("submitReceipt: " + paymentId + " allaqachon SUCCESS");
        co_return FiscalSubmitOutcome{.result = rowToResult(row)};
    }
    kFiscalOutboxServiceLog.fine("submitReceipt: " + paymentId + " navbatda (" + row.status + ")");
    if (row.status == fo::kFailed && row.error && fo::isInDoubtError(*row.error)) {
        co_return FiscalSubmitOutcome{.inDoubt = true};
    }
    // A disposed service sends nothing more; the job waits for its successor's pass.
    if (!alive(generation)) co_return FiscalSubmitOutcome{};
    // A job this call inserted: its answer came back after the insert committed, before any
    // other caller could read the job, so the row in hand is still the job as it stands.
    std::optional<FiscalOutboxRow> inserted;
    if (created) inserted = row;
    const Outcome outcome = co_await attempt(ctx, row.id, std::move(inserted));
    // The hook is for a job stored by an earlier call and fiscalised by this one; a call that
    // created its job hands the result straight to its caller. The row passed on is as read before
    // the attempt, so it does not show the success.
    if (!created && outcome.fromModule && outcome.result && onFiscalised_ && alive(generation)) {
        const Fiscalised hook = onFiscalised_;
        guardedCall(kFiscalOutboxServiceLog, "onFiscalised", [&] { hook(row, *outcome.result); });
    }
    co_return FiscalSubmitOutcome{
        .result = outcome.result, .inDoubt = outcome.inDoubt, .givenUp = outcome.givenUp};
}

void FiscalOutboxService::start() {
    assertOnEventLoop();
    if (timer_) return;
    kFiscalOutboxServiceLog.info(
        "start (retry=" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(options_.retryInterval).count()) +
        "s, max=" + std::to_string(options_.maxAttempts) + ")");
    // The service owns the timer, so its callback holds the service weakly and does nothing once
    // it is gone.
    const std::weak_ptr<FiscalOutboxService> weak = weak_from_this();
    timer_ = timers_.every(options_.retryInterval, [weak] {
        if (auto self = weak.lock()) drainDetached(std::move(self));
    });
    // Begins the recovery now and not at the first tick. It takes the context alone, so it can
    // finish without the service.
    recoverDetached(ctx_);
}

void FiscalOutboxService::dispose() {
    assertOnEventLoop();
    // Waking the pause may let a drain pass end and drop the last reference, so one is held until
    // this function returns. Locking the weak pointer gives null where shared_from_this() would
    // throw.
    const auto keep = weak_from_this().lock();
    // Raised before the wake, so that a drain pass resumed from its pause finds its generation
    // outdated and stops. An attempt already under way is not interrupted.
    ++generation_;
    timer_.reset();
    pause_.wake();
    kFiscalOutboxServiceLog.info("disposed");
}

QCoro::Task<void> FiscalOutboxService::drainDetached(std::shared_ptr<FiscalOutboxService> self) {
    try {
        co_await self->drainOnce();
    } catch (...) {
        kFiscalOutboxServiceLog.warning("drain xato: " + currentExceptionText());
    }
}

QCoro::Task<void> FiscalOutboxService::recoverDetached(std::shared_ptr<const Context> ctx) {
    try {
        co_await recover(std::move(ctx));
    } catch (...) {
        kFiscalOutboxServiceLog.warning("yarim qolgan cheklarni tekshirib bo'lmadi",
                                        currentExceptionText());
    }
}

QCoro::Task<bool> FiscalOutboxService::settle(std::chrono::milliseconds timeout) {
    assertOnEventLoop();
    const auto self = shared_from_this();
    const ContextPtr ctx = ctx_;
    const TimerSource& timers = timers_;
    QDeadlineTimer deadline(timeout);
    // Waits for one flight at a time and then looks at the map afresh, so flights started
    // meanwhile are waited for too. The map is tested before the deadline: with a timeout of 0 the
    // answer is true if nothing is running and false otherwise.
    while (!ctx->flights->flights_.empty()) {
        if (deadline.hasExpired()) co_return false;
        const std::shared_ptr<AsyncLatch> flightDone = ctx->flights->flights_.begin()->second->done;
        // A latch of its own for each turn, opened by the end of the flight or by the timer,
        // whichever comes first. The timer must not open the flight's latch, because callers that
        // joined would take the attempt as finished.
        const auto wake = std::make_shared<AsyncLatch>();
        QObject::connect(flightDone.get(), &AsyncLatch::opened, wake.get(),
                         [latch = wake.get()] { latch->open(); });
        // A latch that is already open will not signal again, so this case is passed on by hand.
        if (flightDone->isOpen()) wake->open();
        const std::weak_ptr<AsyncLatch> weak = wake;
        // The remaining time may have dropped to 0 since the check above, so the timer gets at
        // least 1 ms.
        const std::unique_ptr<TimerHandle> timer = timers.singleShot(
            std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())), [weak] {
                if (const auto l = weak.lock()) l->open();
            });
        co_await wake->wait();
    }
    co_return true;
}

QCoro::Task<void> FiscalOutboxService::drainOnce() {
    assertOnEventLoop();
    const auto self = shared_from_this();
    // A pass can outlast the timer interval, with its pauses and slow calls; ticks that arrive
    // meanwhile do nothing.
    if (draining_) co_return;
    draining_ = true;
    const std::uint64_t generation = generation_;
    const ContextPtr ctx = ctx_;
    const auto dao = ctx->dao;
    try {
        co_await recover(ctx);
        // Answers the module gave whose write failed: written before anything is sent.
        std::vector<std::int64_t> unwritten;
        // The ids are copied first because a successful write erases its entry from the map, which
        // would break a loop running over it.
        for (const auto& [jobId, entry] : ctx->flights->unwritten_)
            unwritten.push_back(jobId);
        for (const std::int64_t jobId : unwritten) {
            if (!alive(generation)) break;
            // The answer is ignored on purpose: an entry that still cannot be written stays for
            // the next pass, and the job is left out below.
            co_await tryWriteUnwritten(ctx, jobId);
        }
        std::vector<std::string> providers;
        if (alive(generation)) {
            auto listProviders = [dao](Db& c) { return dao->pendingProviders(c); };
            providers = co_await ctx->database->run(std::move(listProviders));
        }
        // A failing module gets a few attempts a pass, some time apart; a healthy one gets the
        // whole backlog at its own pace, one job at a time.
        int failures = 0;
        while (alive(generation) && !providers.empty() && failures < options_.failuresPerPass) {
            // The list of held jobs is taken again for each query, since submissions can start or
            // finish attempts while this pass waits.
            auto next = [dao, providers, skip = ctx->flights->heldJobs()](Db& c) {
                return dao->nextPendingForProviders(c, providers, skip);
            };
            const std::optional<FiscalOutboxRow> row = co_await ctx->database->run(std::move(next));
            if (!row || !alive(generation)) break;
            // Jobs of shift operations are closed instead of sent, and they do not count towards
            // the failures of the pass.
            if (fo::isShiftOperation(row->operationType)) {
                auto retire = [dao, jobId = row->id](Db& c) {
                    return dao->markDead(c, jobId, fo::kShiftOperationNotRetried);
                };
                co_await ctx->database->run(std::move(retire));
                continue;
            }
            const Outcome outcome = co_await attempt(ctx, row->id);
            // A submitter that joined this attempt has fromModule cleared, so the hook runs here
            // and not a second time there.
            if (outcome.fromModule && outcome.result && onFiscalised_ && alive(generation)) {
                const Fiscalised hook = onFiscalised_;
                guardedCall(kFiscalOutboxServiceLog, "onFiscalised",
                            [&] { hook(*row, *outcome.result); });
            }
            // An unanswered call ends the whole pass; the remaining jobs wait for a later tick.
            if (outcome.end == End::notDelivered) break;
            if (outcome.end != End::failed) continue;
            // With a limit of 3, the first and second failures are each followed by a pause, and
            // the third ends the loop without one. Outcomes other than a failure go straight to
            // the next job.
            if (++failures < options_.failuresPerPass && alive(generation)) {
                co_await pause_.wait(timers_, options_.pause);
            }
        }
    } catch (...) {
        kFiscalOutboxServiceLog.warning("drain xato: " + currentExceptionText());
    }
    // Reached after an error too, since the handler above swallows it; a flag left set would turn
    // all later passes into no-ops.
    draining_ = false;
}

}  // namespace kelmor
