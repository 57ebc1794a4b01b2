// The fiscal outbox over a real database file, against the fake Rahmat module or a scripted
// provider: one job per payment and operation, the ways an attempt ends, the drain pass, and
// the rules that keep a receipt from reaching the module twice (one attempt per job at a time,
// answers kept when their write fails, jobs handed over without an outcome never sent blindly).
#include "server/fiscal/fiscal_outbox_service.h"

#include "core/utils/logger.h"
#include "server/fiscal/fiscal_block_state.h"
#include "server/tests/fiscal/fiscal_outbox_rig.h"
#include "tests/support/fake_timer_source.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using namespace std::chrono_literals;
using db::Db;
using db::FiscalOutboxRow;
using test::FakeRahmat;
using test::FakeRahmatAnswer;
using test::OutboxRig;
using test::runTask;

// The expected answer of the fake module to its n-th receipt. The sign is "8000" followed by n
// padded to eight digits: n = 1 gives "800000000001", n = 12 gives "800000000012". n may have at
// most eight digits, because the padding length is unsigned.
FiscalResult fakeResult(int n) {
    const std::string seq = std::to_string(n);
    const std::string sign = "8000" + std::string(8 - seq.size(), '0') + seq;
    return FiscalResult{.fiscalSign = sign,
                        .receiptSeq = seq,
                        .qrUrl = "https://ofd.test/check?t=" +
                                 std::string(FakeRahmat::kTerminalId) + "&r=" + seq + "&s=" + sign,
                        .terminalId = FakeRahmat::kTerminalId};
}

// The stored result carries no terminal id.
FiscalResult storedResult(int n) {
    FiscalResult r = fakeResult(n);
    // Comparing with this rather than with fakeResult shows where an answer came from: with a
    // terminal id it is the module's own, without one it was read back from the job's row.
    r.terminalId.reset();
    return r;
}

// Follows one payment through a sale, a repeated sale and a refund. The payment id and the
// operation type together pick the job: type 3 is the sale and type 4 the refund, so both can
// stand side by side under "pay-1".
TEST(FiscalOutboxService, ASaleIsFiscalisedOnceAndItsRefundIsAJobOfItsOwn) {
    OutboxRig rig;
    const auto service = rig.service();

    EXPECT_EQ(rig.submit(*service, "pay-1"), fakeResult(1));
    FiscalOutboxRow sale = rig.job("pay-1");
    EXPECT_EQ(sale.status, "SUCCESS");
    EXPECT_EQ(sale.operationType, 3);
    EXPECT_EQ(sale.fiscalSign, fakeResult(1).fiscalSign);
    EXPECT_EQ(sale.receiptSeq, "1");
    EXPECT_EQ(sale.qrUrl, fakeResult(1).qrUrl);
    // The commit mark goes away together with the PENDING state. A job that still carries it
    // counts as handed over with its outcome unknown.
    EXPECT_EQ(sale.commitStartedAt, std::nullopt);
    EXPECT_EQ(sale.provider, "RAHMAT");
    EXPECT_EQ(sale.payloadFormat, "CANONICAL_V1");
    EXPECT_EQ(sale.shiftId, "SH-1");

    // The repeat is answered from the row, so the terminal id is missing, and the module still has
    // one operation.
    EXPECT_EQ(rig.submit(*service, "pay-1"), storedResult(1));
    EXPECT_EQ(rig.fake.operations().size(), 1u);

    EXPECT_EQ(rig.submit(*service, "pay-1", test::refundReceipt()), fakeResult(2));
    ASSERT_EQ(rig.fake.operations().size(), 2u);
    EXPECT_EQ(rig.fake.operations()[1]["module_operation_type"], 4);
    const FiscalOutboxRow refund = rig.job("pay-1", 4);
    EXPECT_NE(refund.id, sale.id);
    EXPECT_EQ(refund.fiscalSign, fakeResult(2).fiscalSign);
    // The refund's success must not touch the sale's row, whose sign is what a repeated sale is
    // answered with.
    EXPECT_EQ(rig.job("pay-1").fiscalSign, fakeResult(1).fiscalSign);
    EXPECT_EQ(rig.jobCount(), 2);

    // A SUCCESS job the module gave no receipt number for has no result to give.
    rig.run([&](Db& c) {
        c.execute("UPDATE fiscal_outbox_entries SET receipt_seq = NULL WHERE id = ?", sale.id);
    });
    EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    // The SUCCESS status alone keeps the job from being sent again, even when no result can be
    // built from its row.
    EXPECT_EQ(rig.fake.operations().size(), 2u);
}

// Pins the edge of the retry limit. Failures 1 to 49 each raise the count and leave the job
// PENDING; the 50th ends it.
TEST(FiscalOutboxService, AnAnsweredTransientFailureIsRetriedUntilTheFiftiethAttempt) {
    OutboxRig rig({.scripted = true});
    // This answer is given to every commit until the test resets it, unlike the entries of
    // failures, which are used up one by one.
    rig.scripted->always = {.text = "Server band"};
    const auto service = rig.service();
    for (int attempt = 1; attempt <= 49; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
        const FiscalOutboxRow job = rig.job("pay-1");
        ASSERT_EQ(job.status, "PENDING");
        EXPECT_EQ(job.attemptCount, attempt);
        EXPECT_EQ(job.error, "Server band");
    }
    EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    const FiscalOutboxRow job = rig.job("pay-1");
    EXPECT_EQ(job.status, "FAILED");
    // The last failure writes FAILED without raising the count: 50 commits went out, yet the row
    // says 49.
    EXPECT_EQ(job.attemptCount, 49);
    EXPECT_EQ(job.error, "Max retry (50) tugadi: Server band");
    EXPECT_EQ(job.commitStartedAt, std::nullopt);
    // Running out of attempts is not reported as a module fault, since the text itself was a
    // transient one.
    EXPECT_TRUE(rig.moduleFaults.empty());
    EXPECT_EQ(rig.scripted->commits.size(), 50u);
}

// Both texts end the job on the first attempt, and neither is counted as an attempt. They differ
// in one thing: a fault of the module itself is also reported through the rig's moduleFaults,
// while an error about the goods code is not.
TEST(FiscalOutboxService, APermanentErrorEndsTheJobAtOnce) {
    struct Case {
        std::string text;
        bool moduleFault;
    };
    for (const Case& c : {Case{"Xotira to'la", true}, Case{"MXIK kodi topilmadi", false}}) {
        SCOPED_TRACE(c.text);
        OutboxRig rig({.scripted = true});
        rig.scripted->always = {.text = c.text};
        // The provider decides which texts are permanent. Without this entry the same answer would
        // be retried like any transient failure.
        rig.scripted->permanentTexts = {c.text};
        const auto service = rig.service();
        EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
        const FiscalOutboxRow job = rig.job("pay-1");
        EXPECT_EQ(job.status, "FAILED");
        EXPECT_EQ(job.attemptCount, 0);
        EXPECT_EQ(job.error, "Tuzatib bo'lmaydigan xato: " + c.text);
        EXPECT_EQ(rig.moduleFaults,
                  c.moduleFault ? std::vector<std::string>{c.text} : std::vector<std::string>{});
        // A later submission of a failed job tries once more, and a success ends it well.
        rig.scripted->always.reset();
        // The number is 2 because the scripted provider numbers its commits, the failed one
        // included. The retry is allowed here since the module clearly answered that it had not
        // registered the receipt.
        EXPECT_EQ(rig.submit(*service, "pay-1")->receiptSeq, "2");
        EXPECT_EQ(rig.job("pay-1").status, "SUCCESS");
    }
}

// Words that read permanent but did not come as the module's answer never end a job.
TEST(FiscalOutboxService, OnlyAnAnsweredFailureCanBePermanent) {
    OutboxRig rig({.scripted = true});
    rig.scripted->permanentTexts = {"Xotira to'la"};
    // The text matches a permanent one on purpose, so the outcome is all that can keep the job
    // PENDING and the fault unreported.
    rig.scripted->failures = {{.text = "Xotira to'la", .outcome = FiscalCallOutcome::notDelivered}};
    const auto service = rig.service();
    EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    EXPECT_EQ(rig.job("pay-1").status, "PENDING");
    EXPECT_TRUE(rig.moduleFaults.empty());
}

// A token obtained from the provider belongs to the job, not to the attempt. It is stored in the
// row, survives a failed commit and is used by the next one.
TEST(FiscalOutboxService, APreparedTokenIsStoredAndCommittedWithoutPreparingAgain) {
    OutboxRig rig({.scripted = true});
    rig.scripted->prepareToken = "TX-77";
    rig.scripted->failures = {{.text = "Vaqt tugadi"}};
    const auto service = rig.service();
    EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    EXPECT_EQ(rig.job("pay-1").submissionToken, "TX-77");
    EXPECT_EQ(rig.job("pay-1").attemptCount, 1);

    // Were the second submission to prepare again, it would get this token, and the commit below
    // would show it.
    rig.scripted->prepareToken = "TX-OTHER";
    ASSERT_TRUE(rig.submit(*service, "pay-1"));
    EXPECT_EQ(rig.scripted->prepareCalls, 1);
    ASSERT_EQ(rig.scripted->commits.size(), 2u);
    EXPECT_EQ(rig.scripted->commits[1].token, "TX-77");
    // The commit carries the full receipt along with the token, on the retry as well.
    EXPECT_EQ(rig.scripted->commits[1].receipt, test::saleReceipt());
    EXPECT_EQ(rig.job("pay-1").status, "SUCCESS");
}

// A module service that is down answers nothing: its failures are not the module's attempts.
TEST(FiscalOutboxService, AStoppedModuleServiceUsesUpNoAttempts) {
    OutboxRig rig;
    rig.fake.stop();
    const auto service = rig.service();
    // Sixty submissions go past the limit of 50 attempts, so if these failures were counted, the
    // job would have ended as FAILED.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    const FiscalOutboxRow job = rig.job("pay-1");
    EXPECT_EQ(job.status, "PENDING");
    EXPECT_EQ(job.attemptCount, 0);
    ASSERT_TRUE(job.error);
    EXPECT_NE(job.error->find("connection refused"), std::string::npos) << *job.error;
    // The mark set before sending has to be taken back when nothing was delivered. Otherwise the
    // next attempt would take the job for one the module may already have registered.
    EXPECT_EQ(job.commitStartedAt, std::nullopt);
}

TEST(FiscalOutboxService, AStoredRahmatBodyGoesOutAsItIs) {
    OutboxRig rig;
    // A payload already written in the module's own field names, with its own time and terminal
    // id. Both must reach the module unchanged instead of being filled in afresh.
    const nlohmann::ordered_json body = {{"module_operation_type", 3},
                                         {"receipt_gnk_receivedcash", 700000},
                                         {"receipt_gnk_receivedcard", 0},
                                         {"receipt_gnk_time", "2024-02-01 09:00:00"},
                                         {"receipt_gnk_terminalid", "UZ-OLD"},
                                         {"module_gnk_terminalid", "UZ-OLD"},
                                         {"items", nlohmann::ordered_json::array()}};
    const FiscalOutboxRow stored = rig.enqueue("pay-old", 3, body.dump());
    rig.run([&](Db& c) {
        // The format column tells the service how to read the payload. Submitted jobs carry
        // CANONICAL_V1, so the older format is set by hand.
        c.execute("UPDATE fiscal_outbox_entries SET payload_format = 'RAHMAT_V1' WHERE id = ?",
                  stored.id);
    });
    const auto service = rig.service();
    runTask(service->drainOnce());
    ASSERT_EQ(rig.fake.operations().size(), 1u);
    const nlohmann::ordered_json sent = rig.fake.operations()[0];
    for (const char* key : {"module_operation_type", "receipt_gnk_receivedcash", "receipt_gnk_time",
                            "receipt_gnk_terminalid", "module_gnk_terminalid"}) {
        EXPECT_EQ(sent[key], body[key]) << key;
    }
    EXPECT_EQ(rig.job("pay-old").status, "SUCCESS");
}

// A pass first ends the waiting shift jobs (type 2) without sending them, then works on the
// receipts. With a module that keeps answering with a failure, it stops after five failed
// attempts.
TEST(FiscalOutboxService, APassRetiresShiftJobsThenMakesFiveFailedAttemptsApart) {
    OutboxRig rig({.scripted = true});
    rig.scripted->always = {.text = "Server band"};
    for (const char* shift : {"shift-1", "shift-2", "shift-3"})
        rig.enqueue(shift, 2);
    for (int i = 1; i <= 6; ++i)
        rig.enqueue("pay-" + std::to_string(i));
    const auto service = rig.service();

    std::vector<std::chrono::milliseconds> pauses;
    // Fires the service's pauses instead of waiting for them and records their lengths.
    test::runFiringPauses(service->drainOnce(), rig.timers, &pauses);
    for (const char* shift : {"shift-1", "shift-2", "shift-3"}) {
        const FiscalOutboxRow job = rig.job(shift, 2);
        EXPECT_EQ(job.status, "FAILED");
        EXPECT_EQ(job.error, "Smena operatsiyalari retry qilinmaydi");
    }
    EXPECT_EQ(rig.scripted->commits.size(), 5u);
    // The pauses lie between attempts, not after the last one: five attempts make four pauses of
    // 250 ms.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, 250ms));
    // The oldest job stays the oldest: the pass gave it its five attempts.
    EXPECT_EQ(rig.job("pay-1").attemptCount, 5);
    EXPECT_EQ(rig.job("pay-2").attemptCount, 0);
    // A provider is asked for once per attempt, so the three retired shift jobs asked for none.
    EXPECT_EQ(rig.providerKinds, std::vector<std::string>(5, "RAHMAT"));
}

// After an outage the backlog goes to the module in one pass, one job after another.
TEST(FiscalOutboxService, AHealthyModuleGetsTheWholeBacklogInOnePass) {
    OutboxRig rig;
    // Six jobs are one more than the five failed attempts a pass allows, which shows that
    // successes do not count towards that limit.
    for (int i = 1; i <= 6; ++i)
        rig.enqueue("pay-" + std::to_string(i));
    const auto service = rig.service();
    std::vector<std::chrono::milliseconds> pauses;
    test::runFiringPauses(service->drainOnce(), rig.timers, &pauses);
    // Only failed attempts are spaced out; after a success the next job goes at once.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(rig.fake.operations().size(), 6u);
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(rig.job("pay-" + std::to_string(i)).status, "SUCCESS");
}

TEST(FiscalOutboxService, ANotDeliveredAttemptEndsThePass) {
    OutboxRig rig({.scripted = true});
    rig.scripted->always = {.text = "POST /api/v1/operations: connection refused",
                            .outcome = FiscalCallOutcome::notDelivered};
    rig.enqueue("pay-1");
    rig.enqueue("pay-2");
    const auto service = rig.service();
    test::runFiringPauses(service->drainOnce(), rig.timers);
    // Two jobs are waiting but one commit is made: a module that cannot be reached would fail the
    // next job too, so the pass gives up instead of using its five tries.
    EXPECT_EQ(rig.scripted->commits.size(), 1u);
    EXPECT_EQ(rig.job("pay-1").attemptCount, 0);
}

TEST(FiscalOutboxService, APassWithNothingPendingAsksNoProvider) {
    OutboxRig rig({.scripted = true});
    const std::int64_t done = rig.enqueue("pay-done").id;
    rig.run([done](Db& c) {
        // Ends the job straight through the database, so the table is not empty but holds nothing
        // to send.
        db::FiscalOutboxDao().markSuccess(c, done, {"S", "1", std::nullopt});
    });
    const auto service = rig.service();
    runTask(service->drainOnce());
    EXPECT_TRUE(rig.providerKinds.empty());
    EXPECT_TRUE(rig.scripted->commits.empty());
}

TEST(FiscalOutboxService, StartMakesOneTimerAndDisposeStopsIt) {
    OutboxRig rig({.scripted = true});
    const auto service = rig.service();
    // Counts repeating timers only. Single-shot ones, such as the pauses within a pass, are left
    // out, so they cannot disturb the count.
    auto repeating = [&] {
        std::vector<std::shared_ptr<test::FakeTimers::Timer>> live;
        for (const auto& t : rig.timers.live()) {
            if (t->repeat) live.push_back(t);
        }
        return live;
    };
    service->start();
    // The second call must not add a timer, or every interval would run two passes.
    service->start();
    ASSERT_EQ(repeating().size(), 1u);
    EXPECT_EQ(repeating()[0]->delay, 30s);
    service->dispose();
    EXPECT_TRUE(repeating().empty());
    // Disposing is not final for the timer: the same service can be started again and gets exactly
    // one new timer.
    service->start();
    EXPECT_EQ(repeating().size(), 1u);

    // The timer's tick is a drain pass.
    rig.enqueue("pay-1");
    test::FakeTimers::fire(repeating()[0]);
    ASSERT_TRUE(test::spinUntil([&] { return rig.job("pay-1").status == "SUCCESS"; }));
}

// The fake module holds its answer until the test moves its clock, so the attempt is surely
// under way while the others come.
TEST(FiscalOutboxService, OneAttemptPerJobAtATime) {
    // Runs the same race twice. In the second round a new service takes over while the old one's
    // attempt is under way, so the guard cannot live inside one service object.
    for (const bool rebuilt : {false, true}) {
        SCOPED_TRACE(rebuilt ? "the service rebuilt meanwhile" : "one service");
        test::FakeTimerSource moduleClock;
        OutboxRig rig({.fake = {.latency = 500ms, .latencyTimers = &moduleClock}});
        auto first = rig.service();

        // The outer optional tells whether the submission has returned, the inner one whether it
        // brought a result.
        std::optional<std::optional<FiscalResult>> firstResult;
        auto submitting = [&]() -> QCoro::Task<void> {
            firstResult = co_await first->submitReceipt("pay-1", test::saleReceipt());
        };
        auto running = submitting();
        // From here the module has the receipt but its answer waits for moduleClock, so the job is
        // surely in flight.
        ASSERT_TRUE(test::spinUntil([&] { return rig.fake.operations().size() == 1; }));

        auto second = first;
        if (rebuilt) {
            first->dispose();
            second = rig.service();
        }
        test::runFiringPauses(second->drainOnce(), rig.timers);
        EXPECT_EQ(rig.fake.operations().size(), 1u);
        // The drain pass above skipped the job instead of sending it. The hold is kept in the
        // rig's flights, which the rebuilt service sees as well.
        EXPECT_TRUE(rig.flights->holds(rig.job("pay-1").id));

        std::optional<std::optional<FiscalResult>> secondResult;
        auto again = [&]() -> QCoro::Task<void> {
            secondResult = co_await second->submitReceipt("pay-1", test::saleReceipt());
        };
        auto joining = again();
        test::spinFor(50);
        // The second submission waits for the running attempt; it neither returns empty-handed nor
        // sends its own request.
        EXPECT_FALSE(secondResult);

        moduleClock.advance(500ms);
        ASSERT_TRUE(test::spinUntil([&] { return firstResult && secondResult; }));
        EXPECT_EQ(*firstResult, fakeResult(1));
        // The joined submission gets the attempt's own answer, terminal id included, not one read
        // back from the row.
        EXPECT_EQ(*secondResult, fakeResult(1));
        EXPECT_EQ(rig.fake.operations().size(), 1u);
        EXPECT_EQ(rig.job("pay-1").status, "SUCCESS");
        EXPECT_FALSE(rig.flights->holds(rig.job("pay-1").id));
        test::runFiringPauses(second->drainOnce(), rig.timers);
        EXPECT_EQ(rig.fake.operations().size(), 1u);
    }
}

// The service and the payment id are taken by value so that they live in the coroutine while it is
// suspended. The outcome is a plain pointer, so its target must outlive the task.
QCoro::Task<void> submitInto(std::shared_ptr<FiscalOutboxService> service, std::string paymentId,
                             std::optional<FiscalSubmitOutcome>* outcome) {
    QCoro::Task<FiscalSubmitOutcome> submitting = service->submit(paymentId, test::saleReceipt());
    *outcome = co_await std::move(submitting);
}

// A module that registers one receipt at a time, and a burst of sales: each waits its turn here,
// unmarked and untimed, rather than in the module's queue with its time-out running.
TEST(FiscalOutboxService, ABurstOfSalesWaitsItsTurnHereNotInTheModule) {
    // Eight sales at 200 ms each take about 1600 ms in a module that handles one at a time. Sent
    // all at once, the fourth would need about 800 ms and overrun the 600 ms receive time-out.
    OutboxRig rig({.timeouts = {.receive = 600ms}, .fake = {.latency = 200ms, .serial = true}});
    const auto service = rig.service();
    constexpr int kBurst = 8;
    // Sized up front and not resized later, because the running tasks hold pointers to its
    // elements.
    std::vector<std::optional<FiscalSubmitOutcome>> outcomes(kBurst);
    std::vector<QCoro::Task<void>> running;
    for (int i = 0; i < kBurst; ++i)
        running.push_back(submitInto(service, "pay-" + std::to_string(i), &outcomes[i]));
    ASSERT_TRUE(test::spinUntil(
        [&] {
            return std::all_of(outcomes.begin(), outcomes.end(),
                               [](const auto& o) { return o.has_value(); });
        },
        20000));
    for (int i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(outcomes[i]->result.has_value());
        // A sale whose time-out ran while it queued in the module would end here in doubt,
        // although its receipt may well have been registered.
        EXPECT_FALSE(outcomes[i]->inDoubt);
    }
    EXPECT_EQ(rig.fake.receiptCount(), kBurst);
    EXPECT_EQ(rig.fake.operations().size(), static_cast<std::size_t>(kBurst));
}

// The module registered the receipt and the write of its answer failed: the answer is kept and
// written later; the module is not asked again.
TEST(FiscalOutboxService, AnAnswerWhoseWriteFailedIsWrittenLaterNeverFetchedAgain) {
    OutboxRig rig;
    const auto service = rig.service();
    std::vector<std::pair<std::string, FiscalResult>> fiscalised;
    service->setOnFiscalised([&](const FiscalOutboxRow& job, const FiscalResult& result) {
        fiscalised.emplace_back(job.paymentId, result);
    });
    rig.run([](Db& c) {
        // The trigger rejects only updates that set the status to SUCCESS. Other writes, such as
        // the commit mark, still go through, so the attempt reaches the module and fails just at
        // storing its answer.
        c.executeScript("CREATE TRIGGER fail_success BEFORE UPDATE OF status ON "
                        "fiscal_outbox_entries WHEN NEW.status = 'SUCCESS' BEGIN "
                        "SELECT RAISE(ABORT, 'disk I/O error (test)'); END;");
    });
    test::LogCapture log("fiscal_outbox");
    // The caller gets the result even though the row still says PENDING: the receipt exists,
    // whatever became of the write.
    EXPECT_EQ(rig.submit(*service, "pay-1"), fakeResult(1));
    EXPECT_EQ(rig.job("pay-1").status, "PENDING");
    // The job stays held until the kept answer is written, which keeps drain passes from sending
    // it as an ordinary PENDING job.
    EXPECT_TRUE(rig.flights->holds(rig.job("pay-1").id));
    rig.run([](Db& c) { c.executeScript("DROP TRIGGER fail_success;"); });

    // Asked again meanwhile: the kept answer, no request.
    EXPECT_EQ(rig.submit(*service, "pay-1"), fakeResult(1));
    // One pass would do to write the answer; the further ones check that nothing is sent or
    // written wrongly afterwards.
    for (int pass = 0; pass < 3; ++pass)
        runTask(service->drainOnce());
    const FiscalOutboxRow job = rig.job("pay-1");
    EXPECT_EQ(job.status, "SUCCESS");
    EXPECT_EQ(job.fiscalSign, fakeResult(1).fiscalSign);
    EXPECT_EQ(job.commitStartedAt, std::nullopt);
    EXPECT_EQ(rig.fake.operations().size(), 1u);
    EXPECT_FALSE(rig.flights->holds(job.id));
    EXPECT_TRUE(fiscalised.empty());  // the first submission reported it itself
    EXPECT_EQ(log.messages(LogLevel::Warning, "attempt id=").size(), 1u);
}

TEST(FiscalOutboxService, AnAnswerWhoseWriteFailedIsRetriedASecondApart) {
    OutboxRig rig;
    const auto service = rig.service();
    rig.run([](Db& c) {
        c.executeScript("CREATE TRIGGER fail_success BEFORE UPDATE OF status ON "
                        "fiscal_outbox_entries WHEN NEW.status = 'SUCCESS' BEGIN "
                        "SELECT RAISE(ABORT, 'disk I/O error (test)'); END;");
    });
    ASSERT_TRUE(rig.submit(*service, "pay-1"));
    // Three tries; the first two still fail.
    for (int tries = 0; tries < 3; ++tries) {
        SCOPED_TRACE(tries);
        // Exactly one timer may be live: each failed write sets up the next try, and tries must
        // not pile up.
        ASSERT_TRUE(test::spinUntil([&] { return rig.timers.live().size() == 1; }));
        const auto timer = rig.timers.live().front();
        EXPECT_EQ(timer->delay, 1s);
        EXPECT_EQ(rig.job("pay-1").status, "PENDING");
        // The trigger goes just before the third timer fires, so tries 0 and 1 fail and try 2
        // stores the answer.
        if (tries == 2) rig.run([](Db& c) { c.executeScript("DROP TRIGGER fail_success;"); });
        test::FakeTimers::fire(timer);
    }
    ASSERT_TRUE(test::spinUntil([&] { return rig.job("pay-1").status == "SUCCESS"; }));
    EXPECT_TRUE(rig.timers.live().empty());
    EXPECT_EQ(rig.fake.operations().size(), 1u);
}

// A process killed while the module had the receipt leaves the job with its commit mark.
TEST(FiscalOutboxService, AJobHandedOverByAnEndedRunIsNeverSentAgain) {
    OutboxRig rig;
    const FiscalOutboxRow left = rig.enqueue("pay-killed");
    // Leaves the row as a killed process would: marked as handed over, with no outcome, no token
    // and no attempt holding it.
    rig.run([&](Db& c) { db::FiscalOutboxDao().markCommitStarted(c, left.id); });
    test::LogCapture log("fiscal_outbox");

    const auto service = rig.service();
    runTask(service->drainOnce());
    // Not even a query goes to the module: without a token there is nothing to ask about, so the
    // job is closed as uncertain.
    EXPECT_TRUE(rig.fake.requests().empty());
    const FiscalOutboxRow job = rig.job("pay-killed");
    EXPECT_EQ(job.status, "FAILED");
    ASSERT_TRUE(job.error);
    EXPECT_TRUE(job.error->starts_with("Noaniq natija — modulga qayta yuborilmadi: "))
        << *job.error;
    // The error text must not read as a fault of the module, which would raise a false report
    // about the device.
    EXPECT_FALSE(isModuleFault(*job.error));
    EXPECT_EQ(job.commitStartedAt, std::nullopt);
    const auto severe = log.messages(LogLevel::Severe);
    ASSERT_EQ(severe.size(), 1u);
    EXPECT_NE(severe[0].find("pay-killed"), std::string::npos) << severe[0];

    // Unlike a job ended by a permanent answer, this one is not tried again on a later submission,
    // since the module may have registered the receipt already.
    EXPECT_EQ(rig.submit(*service, "pay-killed"), std::nullopt);
    runTask(service->drainOnce());
    EXPECT_TRUE(rig.fake.requests().empty());
    EXPECT_EQ(rig.job("pay-killed").status, "FAILED");
    EXPECT_TRUE(rig.moduleFaults.empty());
}

TEST(FiscalOutboxService, AJobHandedOverWithATokenIsCommittedAgainUnderIt) {
    OutboxRig rig({.scripted = true});
    const FiscalOutboxRow left = rig.enqueue("pay-killed");
    rig.run([&](Db& c) {
        db::FiscalOutboxDao dao;
        // The token is what makes a second commit possible here: the same receipt goes out under
        // the same token, where a job without one would be closed as uncertain.
        dao.recordSubmissionToken(c, left.id, "TX-9");
        dao.markCommitStarted(c, left.id);
    });
    rig.scripted->prepareToken = "TX-NEW";
    const auto service = rig.service();
    // No timer is fired in this test, so start itself has to set off the pass that finishes the
    // job.
    service->start();
    ASSERT_TRUE(test::spinUntil([&] { return rig.job("pay-killed").status == "SUCCESS"; }));
    ASSERT_EQ(rig.scripted->commits.size(), 1u);
    EXPECT_EQ(rig.scripted->commits[0].token, "TX-9");
    EXPECT_EQ(rig.scripted->prepareCalls, 0);
    runTask(service->drainOnce());
    EXPECT_EQ(rig.scripted->commits.size(), 1u);
}

// The module read the receipt and never answered: it may have registered it.
TEST(FiscalOutboxService, AReceiptWithoutAnAnswerIsHeldInDoubt) {
    OutboxRig rig({.timeouts = {.receive = 300ms}});
    // The request is delivered but no answer comes, so the 300 ms receive time-out ends the
    // attempt.
    rig.fake.scriptOperations({FakeRahmatAnswer::hang()});
    const auto service = rig.service();
    test::LogCapture log("fiscal_outbox");
    EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    const FiscalOutboxRow job = rig.job("pay-1");
    EXPECT_EQ(job.status, "FAILED");
    ASSERT_TRUE(job.error);
    EXPECT_TRUE(job.error->starts_with("Noaniq natija — modulga qayta yuborilmadi: "));
    EXPECT_EQ(log.messages(LogLevel::Severe).size(), 1u);
    // Neither the passes nor the submission after them may send the receipt again; the operation
    // count below stays at one.
    for (int pass = 0; pass < 3; ++pass)
        test::runFiringPauses(service->drainOnce(), rig.timers);
    EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    EXPECT_EQ(rig.fake.operations().size(), 1u);
    EXPECT_TRUE(rig.moduleFaults.empty());
}

TEST(FiscalOutboxService, ALaterSuccessIsToldToTheHook) {
    OutboxRig rig({.scripted = true});
    // The two entries are used up by the first submissions of pay-1 and pay-2; every later commit
    // succeeds.
    rig.scripted->failures = {{.text = "Server band"}, {.text = "Server band"}};
    const auto service = rig.service();
    std::vector<std::string> fiscalised;
    service->setOnFiscalised([&](const FiscalOutboxRow& job, const FiscalResult& result) {
        fiscalised.push_back(job.paymentId + ":" + result.fiscalSign);
    });
    EXPECT_EQ(rig.submit(*service, "pay-1"), std::nullopt);
    EXPECT_EQ(rig.submit(*service, "pay-2"), std::nullopt);
    EXPECT_TRUE(rig.submit(*service, "pay-3"));  // its own submission reports it
    EXPECT_TRUE(fiscalised.empty());
    EXPECT_TRUE(rig.submit(*service, "pay-1"));  // a later submission
    test::runFiringPauses(service->drainOnce(), rig.timers);
    // The signs carry the commit number: 1 and 2 failed, 3 was pay-3, 4 the second submission of
    // pay-1, and 5 pay-2 in the drain pass. pay-3 is absent because its first submission already
    // returned the result to its caller.
    EXPECT_EQ(fiscalised, (std::vector<std::string>{"pay-1:SIGN-4", "pay-2:SIGN-5"}));
}

// The service of a reload is disposed while its attempt waits for the module: the attempt
// still writes what came of it.
TEST(FiscalOutboxService, AnAttemptOfADisposedServiceStillWritesItsOutcome) {
    test::FakeTimerSource moduleClock;
    OutboxRig rig({.fake = {.latency = 500ms, .latencyTimers = &moduleClock}});
    std::optional<std::optional<FiscalResult>> result;
    {
        auto service = rig.service();
        auto submitting = [&](std::shared_ptr<FiscalOutboxService> s) -> QCoro::Task<void> {
            result = co_await s->submitReceipt("pay-1", test::saleReceipt());
        };
        auto running = submitting(service);
        ASSERT_TRUE(test::spinUntil([&] { return rig.fake.operations().size() == 1; }));
        // Disposed after the module has received the receipt and before it answers; dropping the
        // outcome at this point would lose a registered receipt.
        service->dispose();
        rig.services.clear();
    }
    // The answer is let out only now, so it surely arrives after the disposal.
    moduleClock.advance(500ms);
    ASSERT_TRUE(test::spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, fakeResult(1));
    EXPECT_EQ(rig.job("pay-1").status, "SUCCESS");
}

}  // namespace
}  // namespace kelmor
