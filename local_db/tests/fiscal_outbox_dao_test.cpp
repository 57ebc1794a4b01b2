/*
 * Runs the fiscal outbox DAO against a temporary database and checks which job it stores, picks,
 * finishes, requeues or deletes. A test enqueues sale or refund jobs, moves them on through the
 * DAO's mark calls inside run or transaction, then reads the stored rows back through the table
 * class. Jobs start as PENDING and end as SUCCESS or FAILED; a commit mark on a PENDING job says
 * that the module has been handed the receipt and no outcome is written yet. The DAO takes its
 * times from a clock the tests set by hand, so the clock must be moved before the write whose time
 * is checked.
 */
#include "local_db/src/dao/fiscal_outbox_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/fiscal_outbox_entries_table.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/step_counter.h"
#include "tests/support/temp_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using test::FixedClock;
using test::runTask;
using test::TempDatabase;

// A whole second, so a test can add a fraction and see whether the stored time keeps it.
const DateTime kFiscalNow = DateTime::fromEpochSeconds(1'714'564'800);

// The request text carries the payment id, so jobs of different payments differ in content as well
// as in key. The id goes into the JSON unescaped, so it must hold no quotes or backslashes.
FiscalJobRequest sale(const std::string& paymentId, const std::string& provider = "RAHMAT") {
    return {.operationType = fiscal_outbox::kSaleOperation,
            .paymentId = paymentId,
            .requestJson = R"({"payment":")" + paymentId + R"("})",
            .shiftId = "fs-1",
            .provider = provider};
}

// Shares payment, shift and provider with sale(paymentId), which leaves the operation type as the
// part of the job's key that tells the two apart.
FiscalJobRequest refund(const std::string& paymentId) {
    FiscalJobRequest job = sale(paymentId);
    job.operationType = fiscal_outbox::kRefundOperation;
    job.requestJson = R"({"refund":")" + paymentId + R"("})";
    return job;
}

// Each test builds its own instance, so ids, job counts and clock settings don't leak from one
// test into the next.
class FiscalDatabase : public TempDatabase {
public:
    FiscalDatabase() : TempDatabase(appSchemaHooks()) {}

    // Must stay declared above dao: members are initialised in declaration order, and dao is
    // constructed from this clock. A later clock.set shows up in the times dao writes.
    FixedClock clock{kFiscalNow};
    FiscalOutboxDao dao{clock};

    FiscalOutboxRow enqueue(const FiscalJobRequest& job) {
        return run([&](Db& c) { return dao.enqueue(c, job); });
    }
    // Reads through the table class instead of the DAO, so a check on a DAO write doesn't depend
    // on the DAO's own queries. A missing id throws with its number, where dereferencing the empty
    // optional would be undefined.
    FiscalOutboxRow row(std::int64_t id) {
        return run([id](Db& c) {
            std::optional<FiscalOutboxRow> r = FiscalOutboxEntriesTable::findByKey(c, id);
            if (!r) throw std::runtime_error("no fiscal job " + std::to_string(id));
            return *r;
        });
    }
    // Loads the rows of every status and counts them, independently of countByStatus. The cast to
    // a signed type lets callers compare with plain integer literals.
    std::int64_t jobCount() {
        return run([](Db& c) {
            return static_cast<std::int64_t>(FiscalOutboxEntriesTable::select(c).size());
        });
    }
    // Reduces the chosen job to its id, with nullopt when no pending job fits, so a failed
    // expectation prints a short value instead of a whole row.
    std::optional<std::int64_t> nextId(const std::vector<std::string>& providers) {
        const std::optional<FiscalOutboxRow> next =
            run([&](Db& c) { return dao.nextPendingForProviders(c, providers); });
        return next ? std::optional<std::int64_t>(next->id) : std::nullopt;
    }
};

TEST(FiscalOutboxDao, NewJobIsPendingWithTheCallersProvider) {
    for (const char* provider : {"RAHMAT", "FDS"}) {
        SCOPED_TRACE(provider);
        FiscalDatabase db;
        // The clock stands 0.4 s past kFiscalNow, yet createdAt and updatedAt are expected at
        // kFiscalNow itself: the fraction of a second is not kept.
        db.clock.set(kFiscalNow.addMicros(400'000));
        FiscalJobRequest job = sale("pay-1", provider);
        // A job may come without a shift; the field must stay empty and not fall back to some
        // default.
        job.shiftId = std::nullopt;
        const FiscalOutboxRow r = db.enqueue(job);
        // The row handed back by enqueue must match what a fresh read finds, including values
        // filled in on insert, because callers work with the returned row.
        EXPECT_EQ(r, db.row(r.id));
        EXPECT_EQ(r.paymentId, "pay-1");
        EXPECT_EQ(r.shiftId, std::nullopt);
        // Written as a literal and not as kSaleOperation, so a change to the constant, which would
        // disagree with rows already stored, fails here.
        EXPECT_EQ(r.operationType, 3);
        EXPECT_EQ(r.requestJson, job.requestJson);
        EXPECT_EQ(r.provider, provider);
        EXPECT_EQ(r.payloadFormat, "CANONICAL_V1");  // never the column's legacy default
        EXPECT_EQ(r.status, "PENDING");
        EXPECT_EQ(r.attemptCount, 0);
        EXPECT_EQ(r.createdAt, kFiscalNow);
        EXPECT_EQ(r.updatedAt, kFiscalNow);
        for (const auto& empty : {r.submissionToken, r.fiscalSign, r.receiptSeq, r.qrUrl, r.error})
            EXPECT_EQ(empty, std::nullopt);
        EXPECT_EQ(r.lastAttemptAt, std::nullopt);
        EXPECT_EQ(r.commitStartedAt, std::nullopt);
    }
}

// One job per payment and operation: a second submission gets the stored job, whatever its
// state, and a refund of the payment is a job of its own.
TEST(FiscalOutboxDao, EnqueueFindsTheJobOfThePaymentAndOperation) {
    FiscalDatabase db;
    const FiscalOutboxRow first = db.enqueue(sale("pay-1"));
    // Brings the job to FAILED with an attempt behind it, so the second enqueue meets a job that
    // is already finished.
    db.run([&](Db& c) {
        db.dao.markFailedAttempt(c, first.id, 1, "offline");
        db.dao.markDead(c, first.id, "Tuzatib bo'lmaydigan xato: x");
    });
    db.clock.set(kFiscalNow.addSeconds(30));
    // Provider and body differ from the stored job on purpose: neither belongs to the key, so this
    // must still find the first job.
    FiscalJobRequest again = sale("pay-1", "FDS");
    again.requestJson = "{}";
    const FiscalOutboxRow second = db.enqueue(again);
    EXPECT_EQ(second, db.row(first.id));
    // The equality above would also hold if enqueue had rewritten the row, since the row is read
    // afterwards. Status and provider show that it was neither revived nor overwritten.
    EXPECT_EQ(second.status, "FAILED");
    EXPECT_EQ(second.provider, "RAHMAT");

    const FiscalOutboxRow refunded = db.enqueue(refund("pay-1"));
    EXPECT_NE(refunded.id, first.id);
    EXPECT_EQ(refunded.operationType, 4);
    // Refunds follow the same rule as sales, so repeating one adds nothing and the total stays at
    // two jobs.
    EXPECT_EQ(db.enqueue(refund("pay-1")).id, refunded.id);
    EXPECT_EQ(db.jobCount(), 2);

    db.run([&](Db& c) {
        EXPECT_EQ(db.dao.findByPaymentAndOperation(c, "pay-1", 4)->id, refunded.id);
        EXPECT_EQ(db.dao.findByPaymentAndOperation(c, "pay-1", 7), std::nullopt);
        // The refund route looks for the sale being refunded.
        EXPECT_EQ(db.dao.findByPayment(c, "pay-1")->id, first.id);
        EXPECT_EQ(db.dao.findByPayment(c, "pay-2"), std::nullopt);
    });
}

// A double tap: two submissions of one payment reach the worker before either has finished.
TEST(FiscalOutboxDao, ConcurrentEnqueuesOfOnePaymentStoreOneJob) {
    FiscalDatabase db;
    // Holds both tasks so that they are outstanding together. Waiting for each inside the loop
    // would run the submissions one after the other and test no overlap.
    std::vector<QCoro::Task<FiscalOutboxRow>> running;
    for (int tap = 0; tap < 2; ++tap) {
        running.push_back(
            db->transaction([&db](Db& c) { return db.dao.enqueue(c, sale("pay-1")); }));
    }
    const FiscalOutboxRow first = runTask(std::move(running[0]));
    const FiscalOutboxRow second = runTask(std::move(running[1]));
    // The later submission must receive the stored row, not an error about a duplicate key.
    EXPECT_EQ(first, second);
    EXPECT_EQ(db.jobCount(), 1);
}

// If enqueue committed by itself, a job would remain for a payment whose own write failed. The
// exception has to undo the insert and still reach the caller.
TEST(FiscalOutboxDao, EnqueueJoinsTheCallersTransaction) {
    FiscalDatabase db;
    EXPECT_THROW(db.transaction([&](Db& c) {
        db.dao.enqueue(c, sale("pay-1"));
        throw std::runtime_error("payment write failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(db.jobCount(), 0);
}

TEST(FiscalOutboxDao, NextPendingForProviders) {
    FiscalDatabase db;
    // Two jobs are created at -60 s and three at -30 s, which gives the queue both a clear age
    // difference and a tie within one second.
    db.clock.set(kFiscalNow.addSeconds(-60));
    const std::int64_t oldRahmat = db.enqueue(sale("pay-1", "RAHMAT")).id;
    const std::int64_t doneFds = db.enqueue(sale("pay-2", "FDS")).id;
    db.clock.set(kFiscalNow.addSeconds(-30));
    const std::int64_t fds = db.enqueue(sale("pay-3", "FDS")).id;
    const std::int64_t fdsSameSecond = db.enqueue(sale("pay-4", "FDS")).id;
    const std::int64_t other = db.enqueue(sale("pay-5", "OTHER")).id;
    db.run([&](Db& c) { db.dao.markSuccess(c, doneFds, {"sign", "12", std::nullopt}); });

    {
        // With no providers there is nothing to look up, and the counter confirms that the call
        // returns without taking a step.
        test::StepCounter steps;
        EXPECT_EQ(db.nextId({}), std::nullopt);
        EXPECT_EQ(steps.taken(), 0);
    }
    // pay-2 is the older FDS job but has succeeded, so it is passed over. pay-3 and pay-4 share a
    // second, and the one enqueued first wins.
    EXPECT_EQ(db.nextId({"FDS"}), fds);
    // Age decides across the whole list, not the order of the providers: pay-1 at -60 s comes
    // before pay-3 at -30 s although FDS is named first.
    EXPECT_EQ(db.nextId({"FDS", "RAHMAT"}), oldRahmat);
    EXPECT_EQ(db.nextId({"OTHER"}), other);
    EXPECT_EQ(db.nextId({"NONE"}), std::nullopt);

    db.run([&](Db& c) { db.dao.markDead(c, fds, "Max retry (50) tugadi: x"); });
    EXPECT_EQ(db.nextId({"FDS"}), fdsSameSecond);

    // FDS is still listed because pay-4 is pending, even with pay-2 done and pay-3 dead. The
    // result is sorted since the test relies on no order.
    std::vector<std::string> providers = db.run([&](Db& c) { return db.dao.pendingProviders(c); });
    std::sort(providers.begin(), providers.end());
    EXPECT_EQ(providers, (std::vector<std::string>{"FDS", "OTHER", "RAHMAT"}));
}

TEST(FiscalOutboxDao, NextPendingSkipsTheGivenJobs) {
    FiscalDatabase db;
    const std::int64_t first = db.enqueue(sale("pay-1")).id;
    const std::int64_t second = db.enqueue(sale("pay-2")).id;
    const std::int64_t third = db.enqueue(sale("pay-3")).id;
    // Passes the ids to skip as the third argument, which nextId leaves out. All three jobs share
    // one creation time, so they come in the order they were enqueued.
    auto next = [&](std::vector<std::int64_t> skip) {
        const std::optional<FiscalOutboxRow> row =
            db.run([&](Db& c) { return db.dao.nextPendingForProviders(c, {"RAHMAT"}, skip); });
        return row ? std::optional<std::int64_t>(row->id) : std::nullopt;
    };
    EXPECT_EQ(next({}), first);
    EXPECT_EQ(next({first}), second);
    EXPECT_EQ(next({first, second}), third);
    // The skip list works as a set: its order doesn't matter, and the next line shows that an id
    // with no job behind it has no effect.
    EXPECT_EQ(next({second, first, third}), std::nullopt);
    EXPECT_EQ(next({third + 10}), first);
}

// The commit mark lives from the moment the receipt goes to the module until its outcome is
// written, whichever of the three outcomes that is.
TEST(FiscalOutboxDao, EveryOutcomeClearsTheCommitMark) {
    // Holds each outcome as a callable, so one body of checks runs unchanged against all three DAO
    // writes.
    struct Case {
        const char* name;
        std::function<void(const FiscalOutboxDao&, Db&, std::int64_t)> outcome;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"success",
         [](const FiscalOutboxDao& d, Db& c, std::int64_t id) {
             d.markSuccess(c, id, {"s", "1", std::nullopt});
         },
         "SUCCESS"},
        {"failed attempt",
         [](const FiscalOutboxDao& d, Db& c, std::int64_t id) {
             d.markFailedAttempt(c, id, 1, "x");
         },
         "PENDING"},
        {"dead",
         [](const FiscalOutboxDao& d, Db& c, std::int64_t id) {
             d.markDead(c, id, fiscal_outbox::inDoubtErrorText("x"));
         },
         "FAILED"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FiscalDatabase db;
        const std::int64_t marked = db.enqueue(sale("pay-1")).id;
        // A control job that is never marked; it must not appear among the interrupted ones or
        // pick up a commit time.
        const std::int64_t unmarked = db.enqueue(sale("pay-2")).id;
        db.clock.set(kFiscalNow.addSeconds(5));
        db.run([&](Db& c) {
            // The return value is the number of rows changed: 1 for a stored job, 0 for an id that
            // has none.
            EXPECT_EQ(db.dao.markCommitStarted(c, marked), 1);
            EXPECT_EQ(db.dao.markCommitStarted(c, marked + 100), 0);
            db.dao.recordSubmissionToken(c, marked, "tok");  // not an outcome
        });
        EXPECT_EQ(db.row(marked).commitStartedAt, kFiscalNow.addSeconds(5));
        EXPECT_EQ(db.row(marked).status, "PENDING");
        // Lists the jobs that were handed over and have no outcome yet, which is what a commit
        // mark on a PENDING row means.
        auto interrupted = [&] {
            std::vector<std::int64_t> ids;
            for (const FiscalOutboxRow& r :
                 db.run([&](Db& c) { return db.dao.pendingWithCommitStarted(c); }))
                ids.push_back(r.id);
            return ids;
        };
        EXPECT_EQ(interrupted(), std::vector<std::int64_t>{marked});

        db.run([&](Db& c) { k.outcome(db.dao, c, marked); });
        EXPECT_EQ(db.row(marked).commitStartedAt, std::nullopt);
        // After a failed attempt the job is PENDING again, so in that case the empty list below
        // can't be explained by the status: the mark itself must be gone.
        EXPECT_EQ(db.row(marked).status, k.status);
        EXPECT_EQ(db.row(unmarked).commitStartedAt, std::nullopt);
        EXPECT_TRUE(interrupted().empty());
    }
}

TEST(FiscalOutboxDao, InDoubtErrorText) {
    const std::string text = fiscal_outbox::inDoubtErrorText("commit 10:00");
    EXPECT_EQ(text, "Noaniq natija — modulga qayta yuborilmadi: commit 10:00");
    EXPECT_TRUE(fiscal_outbox::isInDoubtError(text));
    // The phrase alone is not enough; it has to open the text. Here it follows the retry message,
    // so the job counts as an ordinary failure.
    EXPECT_FALSE(fiscal_outbox::isInDoubtError("Max retry (50) tugadi: Noaniq natija"));
    EXPECT_FALSE(fiscal_outbox::isInDoubtError(""));
}

TEST(FiscalOutboxDao, AttemptsThenSuccess) {
    FiscalDatabase db;
    const std::int64_t id = db.enqueue(sale("pay-1")).id;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Attempts fall at 10, 20 and 30 s, so each pass can tell its own times from those of the
        // pass before.
        db.clock.set(kFiscalNow.addSeconds(attempt * 10));
        EXPECT_EQ(db.run([&](Db& c) {
            return db.dao.markFailedAttempt(c, id, attempt, "offline " + std::to_string(attempt));
        }),
                  1);
        const FiscalOutboxRow r = db.row(id);
        EXPECT_EQ(r.status, "PENDING");
        EXPECT_EQ(r.attemptCount, attempt);
        EXPECT_EQ(r.error, "offline " + std::to_string(attempt));
        EXPECT_EQ(r.lastAttemptAt, kFiscalNow.addSeconds(attempt * 10));
        EXPECT_EQ(r.updatedAt, kFiscalNow.addSeconds(attempt * 10));
    }
    db.clock.set(kFiscalNow.addSeconds(100));
    // Recording a token touches the row but is no attempt: updatedAt moves to 100 s while
    // lastAttemptAt stays at 30 s.
    db.run([&](Db& c) { db.dao.recordSubmissionToken(c, id, "tok-1"); });
    EXPECT_EQ(db.row(id).submissionToken, "tok-1");
    EXPECT_EQ(db.row(id).updatedAt, kFiscalNow.addSeconds(100));
    EXPECT_EQ(db.row(id).lastAttemptAt, kFiscalNow.addSeconds(30));

    db.clock.set(kFiscalNow.addSeconds(101));
    db.run([&](Db& c) {
        db.dao.markSuccess(c, id,
                           {.fiscalSign = "FS-9", .receiptSeq = "000123", .qrUrl = "https://q/1"});
    });
    const FiscalOutboxRow done = db.row(id);
    EXPECT_EQ(done.status, "SUCCESS");
    // A success is not added to the count, which stays at the three failed attempts, but it does
    // set lastAttemptAt and clear the last error.
    EXPECT_EQ(done.attemptCount, 3);
    EXPECT_EQ(done.error, std::nullopt);
    EXPECT_EQ(done.fiscalSign, "FS-9");
    EXPECT_EQ(done.receiptSeq, "000123");  // the module's text, leading zeros kept
    EXPECT_EQ(done.qrUrl, "https://q/1");
    EXPECT_EQ(done.submissionToken, "tok-1");
    EXPECT_EQ(done.lastAttemptAt, kFiscalNow.addSeconds(101));
    EXPECT_EQ(done.updatedAt, kFiscalNow.addSeconds(101));
    EXPECT_EQ(db.nextId({"RAHMAT"}), std::nullopt);
}

TEST(FiscalOutboxDao, MarkDeadKeepsTheAttemptCount) {
    FiscalDatabase db;
    const std::int64_t id = db.enqueue(sale("pay-1")).id;
    db.run([&](Db& c) {
        // The caller supplies the count and it is stored as given: a fresh job goes straight to
        // 49. markDead then leaves it alone, so the error text says 50 while the row says 49.
        db.dao.markFailedAttempt(c, id, 49, "offline");
        db.dao.markDead(c, id, fiscal_outbox::maxRetryErrorText(50, "offline"));
    });
    const FiscalOutboxRow r = db.row(id);
    EXPECT_EQ(r.status, "FAILED");
    EXPECT_EQ(r.attemptCount, 49);
    EXPECT_EQ(r.error, "Max retry (50) tugadi: offline");
}

TEST(FiscalOutboxDao, WritesToAnUnknownJobChangeNothing) {
    FiscalDatabase db;
    const FiscalOutboxRow stored = db.enqueue(sale("pay-1"));
    // One past the single stored id, so no job has it. Each write must report 0 and neither throw,
    // insert a row nor touch the neighbour.
    const std::int64_t unknown = stored.id + 1;
    db.run([&](Db& c) {
        EXPECT_EQ(db.dao.markSuccess(c, unknown, {"s", "1", std::nullopt}), 0);
        EXPECT_EQ(db.dao.markFailedAttempt(c, unknown, 1, "x"), 0);
        EXPECT_EQ(db.dao.markDead(c, unknown, "x"), 0);
        EXPECT_EQ(db.dao.recordSubmissionToken(c, unknown, "t"), 0);
    });
    EXPECT_EQ(db.row(stored.id), stored);
    EXPECT_EQ(db.jobCount(), 1);
}

TEST(FiscalOutboxDao, CountAndDeleteByStatus) {
    FiscalDatabase db;
    const std::int64_t ok = db.enqueue(sale("pay-1")).id;
    const std::int64_t dead = db.enqueue(sale("pay-2")).id;
    db.enqueue(sale("pay-3"));
    db.enqueue(sale("pay-4"));
    db.run([&](Db& c) {
        db.dao.markSuccess(c, ok, {"s", "1", std::nullopt});
        db.dao.markDead(c, dead, "x");
    });
    struct Count {
        const char* status;
        std::int64_t count;
    };
    // Statuses are compared exactly: lower case matches nothing, and ALL is no wildcard.
    for (const Count& k : {Count{"PENDING", 2}, Count{"SUCCESS", 1}, Count{"FAILED", 1},
                           Count{"pending", 0}, Count{"ALL", 0}}) {
        SCOPED_TRACE(k.status);
        EXPECT_EQ(db.run([&](Db& c) { return db.dao.countByStatus(c, k.status); }), k.count);
    }
    // A purge takes what the module never registered, never the registered receipt.
    using Ids = std::vector<std::string>;
    // One SUCCESS job exists, yet naming its status deletes nothing. The result lists the payment
    // ids of deleted jobs, so it is empty.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.purge(c, "SUCCESS"); }), Ids{});
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.purge(c, "FAILED"); }), Ids{"pay-2"});
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.purge(c, "FAILED"); }), Ids{});
    db.run([&](Db& c) {
        EXPECT_EQ(db.dao.countByStatus(c, "PENDING"), 2);
        EXPECT_EQ(db.dao.countByStatus(c, "SUCCESS"), 1);
        EXPECT_EQ(db.dao.findByPayment(c, "pay-2"), std::nullopt);
    });
    // Without a status the purge covers both PENDING and FAILED jobs. Just the registered pay-1 is
    // left, and the repeated purge finds nothing more to take.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.purge(c, std::nullopt); }),
              (Ids{"pay-3", "pay-4"}));
    EXPECT_EQ(db.jobCount(), 1);
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.purge(c, std::nullopt); }), Ids{});
}

// Whatever the module may hold stays, of any status: a registered receipt, a job handed over
// without an answer (held in doubt, or still marked as handed over), so that the payment can
// never be registered a second time.
TEST(FiscalOutboxDao, APurgeNeverTakesAJobTheModuleMayHold) {
    FiscalDatabase db;
    const std::int64_t registered = db.enqueue(sale("pay-ok")).id;
    const std::int64_t inDoubt = db.enqueue(sale("pay-doubt")).id;
    const std::int64_t handedOver = db.enqueue(sale("pay-handed")).id;
    const std::int64_t refused = db.enqueue(sale("pay-refused")).id;
    // Makes pay-new a second younger than the others, which fixes its place after pay-refused in
    // the purge result.
    db.clock.set(kFiscalNow.addSeconds(1));
    db.enqueue(sale("pay-new"));
    db.run([&](Db& c) {
        db.dao.markSuccess(c, registered, {"s", "1", std::nullopt});
        db.dao.markDead(c, inDoubt, fiscal_outbox::inDoubtErrorText("commit"));
        db.dao.markCommitStarted(c, handedOver);
        // Ends as FAILED just like the in-doubt job; the error text is what makes this one
        // deletable and keeps the other.
        db.dao.markDead(c, refused, fiscal_outbox::permanentErrorText("bad MXIK"));
    });
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.purge(c, std::nullopt); }),
              (std::vector<std::string>{"pay-refused", "pay-new"}));
    for (const std::int64_t kept : {registered, inDoubt, handedOver})
        EXPECT_EQ(db.row(kept).id, kept);
    EXPECT_EQ(db.jobCount(), 3);
}

TEST(FiscalOutboxDao, ASuccessKeepsTheTerminalThatRegisteredIt) {
    FiscalDatabase db;
    const std::int64_t named = db.enqueue(sale("pay-1")).id;
    const std::int64_t unnamed = db.enqueue(sale("pay-2")).id;
    db.run([&](Db& c) {
        // The fourth field is the terminal. Calls elsewhere that give three fields leave it out,
        // and an empty one is stored as empty.
        db.dao.markSuccess(c, named, {"s1", "1", std::nullopt, "UZ-T1"});
        db.dao.markSuccess(c, unnamed, {"s2", "2", std::nullopt, std::nullopt});
    });
    EXPECT_EQ(db.row(named).terminalId, "UZ-T1");
    EXPECT_EQ(db.row(unnamed).terminalId, std::nullopt);
}

// Jobs given up in doubt are told apart from other failures by their error's prefix alone
// (compared as text: the prefix is no LIKE pattern), and only the operator queues them again,
// naming the payments.
TEST(FiscalOutboxDao, JobsHeldInDoubtAreCountedListedAndQueuedAgainByPayment) {
    FiscalDatabase db;
    std::vector<std::int64_t> ids;
    for (const char* payment : {"pay-1", "pay-2", "pay-3", "pay-4", "pay-5"})
        ids.push_back(db.enqueue(sale(payment)).id);
    const std::int64_t refundInDoubt = db.enqueue(refund("pay-1")).id;
    db.clock.set(kFiscalNow.addSeconds(5));
    db.run([&](Db& c) {
        // Gives the job a count of 7, so the reset to 0 after requeueing is visible.
        db.dao.markFailedAttempt(c, ids[0], 7, "x");
        db.dao.markDead(c, ids[0], fiscal_outbox::inDoubtErrorText("commit 10:00"));
        db.dao.markDead(c, ids[1], fiscal_outbox::maxRetryErrorText(50, "Noaniq natija"));
        db.dao.markDead(c, ids[2], fiscal_outbox::inDoubtErrorText("commit 10:01"));
        // PENDING with the text of an attempt: not given up.
        db.dao.markFailedAttempt(c, ids[3], 1, fiscal_outbox::inDoubtErrorText("x"));
        // Begins with the same words but has an underscore where the real prefix has a dash, so a
        // plain text comparison leaves it out.
        db.dao.markDead(c, ids[4], "Noaniq natija _ modulga%");
        db.dao.markDead(c, refundInDoubt, fiscal_outbox::inDoubtErrorText("commit 10:02"));
    });
    // The three are the sale of pay-1, the sale of pay-3 and the refund of pay-1. The list below
    // has one entry per job, which is why pay-1 appears twice.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.countInDoubt(c); }), 3);
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.inDoubtPaymentIds(c); }),
              (std::vector<std::string>{"pay-1", "pay-3", "pay-1"}));

    db.clock.set(kFiscalNow.addSeconds(60));
    // An empty list means no payments, not all of them.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.requeueInDoubt(c, {}); }), 0);
    // Counts jobs, not payments: pay-1 brings back both its sale and its refund, and pay-2 adds
    // none.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.requeueInDoubt(c, {"pay-1", "pay-2"}); }), 2);
    // A requeued job starts over with no attempts and no error, so it also drops out of the
    // in-doubt list.
    for (const std::int64_t id : {ids[0], refundInDoubt}) {
        const FiscalOutboxRow r = db.row(id);
        EXPECT_EQ(r.status, "PENDING");
        EXPECT_EQ(r.error, std::nullopt);
        EXPECT_EQ(r.attemptCount, 0);
        EXPECT_EQ(r.commitStartedAt, std::nullopt);
        EXPECT_EQ(r.updatedAt, kFiscalNow.addSeconds(60));
    }
    EXPECT_EQ(db.row(ids[1]).status, "FAILED");  // pay-2 failed otherwise: left as it is
    EXPECT_EQ(db.row(ids[2]).status, "FAILED");  // pay-3 was not named
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.inDoubtPaymentIds(c); }),
              std::vector<std::string>{"pay-3"});
}

TEST(FiscalOutboxDao, APurgeOfAStatusNamesItsPaymentsOldestFirst) {
    FiscalDatabase db;
    const std::int64_t first = db.enqueue(sale("pay-1")).id;
    db.clock.set(kFiscalNow.addSeconds(1));
    db.enqueue(sale("pay-2"));
    db.clock.set(kFiscalNow.addSeconds(2));
    db.enqueue(refund("pay-1"));
    // Splits the two jobs of pay-1 by status: the sale is FAILED, the refund still PENDING.
    db.run([&](Db& c) { db.dao.markDead(c, first, "x"); });
    db.run([&](Db& c) {
        EXPECT_EQ(db.dao.purge(c, "SUCCESS"), std::vector<std::string>{});
        // Creation time sets the order, so pay-2 at 1 s precedes the refund of pay-1 at 2 s. The
        // FAILED sale of pay-1 survives this call, because a purge selects jobs and not whole
        // payments.
        EXPECT_EQ(db.dao.purge(c, "PENDING"), (std::vector<std::string>{"pay-2", "pay-1"}));
        EXPECT_EQ(db.dao.purge(c, "FAILED"), std::vector<std::string>{"pay-1"});
    });
    EXPECT_EQ(db.jobCount(), 0);
}

}  // namespace
}  // namespace kelmor::db
