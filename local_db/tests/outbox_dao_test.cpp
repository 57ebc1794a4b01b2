/*
 * Checks the queue of changes bound for the cloud that OutboxDao keeps in the outbox_entries
 * table: adding, picking what is due, backing off after failures, giving up, reviving and the
 * look-ups by key and session. An entry starts live and due; recordFailure and defer postpone it,
 * markDeadLetter takes it out of the queue, the resurrect calls bring it back and remove deletes
 * it. Time comes from a FixedClock that the dao reads on its calls, so a test sets the clock
 * before the operation whose time matters. Dao calls work on the connection handed to them by run
 * or transaction, and results are often read back through OutboxEntriesTable, apart from the dao.
 */
#include "local_db/src/dao/outbox_dao.h"

#include "local_db/src/database/schema_hooks.h"
#include "local_db/src/tables/outbox_entries_table.h"
#include "tests/support/event_loop.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_database.h"

#include <QUuid>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

using namespace std::chrono_literals;
using test::FixedClock;
using test::runTask;
using test::TempDatabase;

// A whole second, so that stored times compare exactly with the clock.
const DateTime kOutboxNow = DateTime::fromEpochSeconds(1'714'564'800);

class OutboxDatabase : public TempDatabase {
public:
    // Uses the application's own schema hooks, so the queries meet the schema the application
    // creates and not a table made up for the test.
    OutboxDatabase() : TempDatabase(appSchemaHooks()) {}

    // Must stay declared before dao: members are initialised in declaration order, and dao is
    // built from the clock. Setting this clock later changes the time the dao sees.
    FixedClock clock{kOutboxNow};
    OutboxDao dao{clock};

    // Each call is a run of its own with the operation fixed to create; tests that need another
    // operation or a shared transaction call the dao directly.
    std::int64_t enqueue(const std::string& type, const std::string& id,
                         const std::string& payload = "{}", OutboxEnqueueOptions options = {}) {
        return run([&](Db& c) { return dao.enqueue(c, type, id, "create", payload, options); });
    }
    // The parent is named by type and id, not by entry id, so it need not be in the queue at all.
    std::int64_t enqueueChild(const std::string& type, const std::string& id,
                              const std::string& parentType, const std::string& parentId,
                              const std::string& payload = "{}") {
        return enqueue(type, id, payload, {.dependencyType = parentType, .dependencyId = parentId});
    }
    OutboxEntryRow row(std::int64_t id) {
        return run([id](Db& c) {
            std::optional<OutboxEntryRow> r = OutboxEntriesTable::findByKey(c, id);
            // An unknown id ends the test with the id in the message instead of reading an empty
            // optional.
            if (!r) throw std::runtime_error("no outbox entry " + std::to_string(id));
            return *r;
        });
    }
    // Returns live entries and dead letters alike, unlike the dao's own lists.
    std::vector<OutboxEntryRow> all() {
        return run([](Db& c) { return OutboxEntriesTable::select(c, "ORDER BY id"); });
    }
    // Changes the count alone. Unlike recordFailure it sets no next attempt, so the entry stays
    // due whatever the count.
    void setAttempts(std::int64_t id, std::int64_t attempts) {
        run([=](Db& c) {
            c.execute("UPDATE outbox_entries SET attempts = ? WHERE id = ?", attempts, id);
        });
    }
    void markDead(std::int64_t id, const std::string& reason) {
        run([&](Db& c) { dao.markDeadLetter(c, id, reason); });
    }
    std::vector<std::int64_t> pendingIds(int limit = 50) {
        std::vector<std::int64_t> ids;
        // The vector returned by run is bound by the loop itself and therefore lives until the
        // loop ends.
        for (const OutboxEntryRow& r : run([&](Db& c) { return dao.pending(c, limit); }))
            ids.push_back(r.id);
        return ids;
    }
};

std::vector<std::int64_t> idsOf(const std::vector<OutboxEntryRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const OutboxEntryRow& r : rows)
        ids.push_back(r.id);
    return ids;
}

// Both columns must be clear, so an entry revived halfway, with its time removed but its reason
// kept, does not count as live.
bool isLive(const OutboxEntryRow& r) {
    return !r.deadLetteredAt && !r.deadLetterReason;
}

// ---- adding ----------------------------------------------------------------------------------

TEST(OutboxDao, EnqueueStoresAQueuedEntry) {
    OutboxDatabase db;
    db.clock.set(kOutboxNow.addMicros(700'000));  // a fraction of a second is not stored
    const std::int64_t id = db.run([&](Db& c) {
        return db.dao.enqueue(
            c, "payment", "p1", "create", R"({"id":"p1"})",
            {.idempotencyKey = "req-7", .dependencyType = "order", .dependencyId = "o1"});
    });
    const OutboxEntryRow r = db.row(id);
    EXPECT_EQ(r.entityType, "payment");
    EXPECT_EQ(r.entityId, "p1");
    EXPECT_EQ(r.operation, "create");
    EXPECT_EQ(r.payload, R"({"id":"p1"})");
    EXPECT_EQ(r.idempotencyKey, "req-7");
    EXPECT_EQ(r.createdAt, kOutboxNow);
    EXPECT_EQ(r.attempts, 0);
    // An empty next attempt means that the entry waits for nothing.
    EXPECT_EQ(r.nextAttemptAt, std::nullopt);
    EXPECT_EQ(r.lastError, std::nullopt);
    EXPECT_EQ(r.dependencyType, "order");
    EXPECT_EQ(r.dependencyId, "o1");
    EXPECT_TRUE(isLive(r));
    // Due at once.
    EXPECT_EQ(db.pendingIds(), std::vector<std::int64_t>{id});

    // An entry without options has no parent, stored as nulls and not as empty texts.
    const OutboxEntryRow orphan = db.row(db.enqueue("customer", "c1"));
    EXPECT_EQ(orphan.dependencyType, std::nullopt);
    EXPECT_EQ(orphan.dependencyId, std::nullopt);
}

// A missing key gets a random UUID, never one derived from the entry id, which would repeat
// after the database is recreated and make the cloud drop a new change as a replay.
TEST(OutboxDao, EnqueueIdempotencyKey) {
    struct Case {
        const char* name;
        std::optional<std::string> given;
        std::optional<std::string> stored;  // nothing: a fresh UUID
    };
    // Empty and blank keys count as missing, since storing them would give unrelated changes the
    // same key. The recovery key is made from the session id alone, so it comes out the same every
    // time.
    const Case cases[] = {
        {"request key kept", "req-1", "req-1"},
        {"derived key kept", outbox::sessionOpenRecoveryKey("s1"), "session-open-recovery-s1"},
        {"no key", std::nullopt, std::nullopt},
        {"empty key", "", std::nullopt},
        {"blank key", " \t ", std::nullopt},
    };
    OutboxDatabase db;
    std::set<std::string> fresh;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second round shows that a given key may be stored twice, while the three cases
        // without a key must yield six different ones.
        for (int round = 0; round < 2; ++round) {
            const OutboxEntryRow r =
                db.row(db.enqueue("order", "o1", "{}", {.idempotencyKey = c.given}));
            ASSERT_TRUE(r.idempotencyKey.has_value());
            if (c.stored) {
                EXPECT_EQ(r.idempotencyKey, c.stored);
            } else {
                // QUuid returns the null UUID for text it cannot parse, so this check means that
                // the key is a well-formed UUID.
                EXPECT_FALSE(QUuid::fromString(QString::fromStdString(*r.idempotencyKey)).isNull())
                    << *r.idempotencyKey;
                EXPECT_TRUE(fresh.insert(*r.idempotencyKey).second) << "key repeated";
            }
        }
    }
}

// A type without an id, or an id without a type, names no parent. The call is refused and nothing
// is stored.
TEST(OutboxDao, EnqueueRefusesHalfADependency) {
    const OutboxEnqueueOptions halves[] = {{.dependencyType = "order"}, {.dependencyId = "o1"}};
    OutboxDatabase db;
    for (const OutboxEnqueueOptions& options : halves) {
        EXPECT_THROW(db.enqueue("payment", "p1", "{}", options), std::invalid_argument);
    }
    EXPECT_TRUE(db.all().empty());
}

// An entry commits or rolls back with the change it reports.
TEST(OutboxDao, EnqueueJoinsTheCallersTransaction) {
    OutboxDatabase db;
    // The exception leaves the transaction after the entry was added, so the transaction rolls
    // back and passes the exception on.
    EXPECT_THROW(db.transaction([&](Db& c) {
        db.dao.enqueue(c, "order", "o1", "create", "{}");
        throw std::runtime_error("the order write failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.count(c); }), 0);

    // The same call without the exception, to show that the zero above came from the rollback.
    db.transaction([&](Db& c) { db.dao.enqueue(c, "order", "o1", "create", "{}"); });
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.count(c); }), 1);
}

// ---- reading in queue order ------------------------------------------------------------------

// Two changes of one order made in the same second, each in its own transaction submitted
// before the other finished, reach the cloud in the order they were made.
TEST(OutboxDao, SameSecondEntriesLeaveInEnqueueOrder) {
    OutboxDatabase db;
    const std::vector<std::string> types = {"order",       "order_items", "order_status",
                                            "order_notes", "order_items", "order_table",
                                            "order_status"};
    // The tasks are kept and not awaited yet, so that later transactions are submitted while
    // earlier ones may still be running.
    std::vector<QCoro::Task<std::int64_t>> running;
    for (const std::string& type : types) {
        running.push_back(db->transaction([&db, type](Db& c) {
            return db.dao.enqueue(c, type, "o1", "patch", "{}",
                                  {.dependencyType = "order", .dependencyId = "o1"});
        }));
    }
    // Awaited in the order of submission, so ids[k] belongs to types[k].
    std::vector<std::int64_t> ids;
    for (auto& task : running)
        ids.push_back(runTask(std::move(task)));

    // All entries carry the same created_at, so the time alone cannot order them; the types must
    // come out in the order they were submitted.
    const std::vector<OutboxEntryRow> due = db.run([&](Db& c) { return db.dao.pending(c, 50); });
    ASSERT_EQ(due.size(), types.size());
    for (std::size_t k = 0; k < due.size(); ++k) {
        EXPECT_EQ(due[k].id, ids[k]);
        EXPECT_EQ(due[k].entityType, types[k]);
        EXPECT_EQ(due[k].createdAt, kOutboxNow);
    }
}

TEST(OutboxDao, PendingTakesDueLiveEntriesInQueueOrder) {
    OutboxDatabase db;
    // The clock moves back so that this entry is the oldest; its place in the queue matters once
    // it is revived.
    db.clock.set(kOutboxNow.addSeconds(-30));
    const std::int64_t revived = db.enqueue("order", "o0");
    // Giving up after too many attempts can be undone by the general revival below, unlike the
    // poison reason used for the last entry.
    db.markDead(revived, outbox::maxAttemptsReason(8, "timeout"));
    db.clock.set(kOutboxNow.addSeconds(-10));
    const std::int64_t first = db.enqueue("order", "o1");
    const std::int64_t second = db.enqueue("payment", "p1");
    const std::int64_t waiting = db.enqueue("order", "o2");
    // The first failure waits 10 s, counted from 10 s before kOutboxNow.
    db.run([&](Db& c) { db.dao.recordFailure(c, waiting, "503"); });  // due at kOutboxNow
    const std::int64_t deferred = db.enqueue("order", "o3");
    db.run([&](Db& c) { db.dao.defer(c, deferred, 11s); });  // due 1 s after kOutboxNow
    const std::int64_t dead = db.enqueue("order", "o4");
    db.markDead(dead, outbox::poisonReason(422, "bad"));

    // One microsecond early, the clock's whole second is still the one before, so the entry due at
    // kOutboxNow stays out.
    db.clock.set(kOutboxNow.addMicros(-1));
    EXPECT_EQ(db.pendingIds(), (std::vector<std::int64_t>{first, second}));
    // Due exactly when next_attempt_at is reached; a fraction of the clock does not count.
    db.clock.set(kOutboxNow.addMicros(999'999));
    EXPECT_EQ(db.pendingIds(), (std::vector<std::int64_t>{first, second, waiting}));

    // A revived entry keeps its old place, ahead of newer ones.
    db.run([&](Db& c) { db.dao.resurrectRetryableDeadLetters(c); });
    db.clock.set(kOutboxNow.addSeconds(1));
    EXPECT_EQ(db.pendingIds(),
              (std::vector<std::int64_t>{revived, first, second, waiting, deferred}));
    // The limit applies after ordering, so it takes the two oldest entries, the revived one
    // included.
    EXPECT_EQ(db.pendingIds(2), (std::vector<std::int64_t>{revived, first}));
}

// ---- counted failures and backoff ------------------------------------------------------------

TEST(OutboxDao, BackoffDoublesFromTenSecondsToFiveMinutes) {
    OutboxDatabase db;
    const std::int64_t id = db.enqueue("order", "o1");
    // The wait is 5 s doubled once per attempt: 10 after the first, 160 after the fifth. The sixth
    // would give 320 and is capped at 300.
    const std::int64_t expected[] = {10, 20, 40, 80, 160, 300, 300};
    for (std::size_t k = 0; k < std::size(expected); ++k) {
        SCOPED_TRACE(k + 1);
        // The rounds are 1000 s apart, longer than the longest wait, so the entry is due again
        // before each new failure.
        const DateTime at = kOutboxNow.addSeconds(static_cast<std::int64_t>(k) * 1000);
        db.clock.set(at);
        // A different text each round shows that the latest error replaces the one before.
        const std::string error = "HTTP 50" + std::to_string(k);
        db.run([&](Db& c) { db.dao.recordFailure(c, id, error); });
        const OutboxEntryRow r = db.row(id);
        EXPECT_EQ(r.attempts, static_cast<std::int64_t>(k) + 1);
        EXPECT_EQ(r.lastError, error);
        ASSERT_TRUE(r.nextAttemptAt.has_value());
        // The wait is measured from the moment of this failure, not from the previous due time.
        EXPECT_EQ(r.nextAttemptAt->epochSeconds() - at.epochSeconds(), expected[k]);
        EXPECT_TRUE(db.pendingIds().empty());
    }

    EXPECT_EQ(db.run([&](Db& c) { return db.dao.resetAllBackoffs(c); }), 1);
    const OutboxEntryRow reset = db.row(id);
    EXPECT_EQ(reset.attempts, 0);
    EXPECT_EQ(reset.nextAttemptAt, std::nullopt);
    EXPECT_EQ(reset.lastError, "HTTP 506");  // the last error stays for the operator

    db.clock.set(kOutboxNow.addSeconds(9000));
    db.run([&](Db& c) { db.dao.recordFailure(c, id, "again"); });
    // The count restarted at 0, so this failure is the first again and waits 10 s, not 300.
    EXPECT_EQ(db.row(id).nextAttemptAt, kOutboxNow.addSeconds(9010));
}

TEST(OutboxDao, BackoffAfterAttempts) {
    struct Case {
        std::int64_t attempts;
        std::int64_t seconds;
    };
    // Zero and negative counts give the base of 5 s. The very large ones check that the exponent
    // is bounded before it is used: shifting a 64-bit number by 64 or more is undefined in C++,
    // and the product would overflow long before.
    const Case cases[] = {
        {-3, 5},  {0, 5},   {1, 10},   {5, 160},
        {6, 300}, {7, 300}, {64, 300}, {std::numeric_limits<std::int64_t>::max(), 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        EXPECT_EQ(OutboxDao::backoffAfter(c.attempts).count(), c.seconds);
    }
}

TEST(OutboxDao, DeferMovesOnlyTheNextAttempt) {
    OutboxDatabase db;
    const std::int64_t id = db.enqueue("order_items", "o1");
    db.run([&](Db& c) { db.dao.recordFailure(c, id, "timeout"); });
    db.clock.set(kOutboxNow.addSeconds(3));
    // The delay runs from the current clock and replaces the earlier due time: 3 + 15 gives 18,
    // whereas adding to the old due time of 10 would give 25.
    db.run([&](Db& c) { db.dao.defer(c, id, 15s); });
    const OutboxEntryRow r = db.row(id);
    EXPECT_EQ(r.nextAttemptAt, kOutboxNow.addSeconds(18));
    // A deferral is not a failure, so it neither raises the count nor touches the error.
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.lastError, "timeout");
}

TEST(OutboxDao, MarkDeadLetterKeepsAttemptsAndError) {
    OutboxDatabase db;
    const std::int64_t id = db.enqueue("order", "o1");
    db.run([&](Db& c) { db.dao.recordFailure(c, id, "timeout"); });
    db.clock.set(kOutboxNow.addSeconds(60));
    const std::string reason = outbox::maxAttemptsReason(1, "timeout");
    db.markDead(id, reason);
    const OutboxEntryRow r = db.row(id);
    EXPECT_EQ(r.deadLetteredAt, kOutboxNow.addSeconds(60));
    EXPECT_EQ(r.deadLetterReason, reason);
    // The failure had set a next attempt; giving up clears it, so a dead letter carries no due
    // time.
    EXPECT_EQ(r.nextAttemptAt, std::nullopt);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.lastError, "timeout");

    // An hour later a wait of any length would be over, so the entry is absent because it is dead
    // and not because it is waiting.
    db.clock.set(kOutboxNow.addSeconds(3600));
    EXPECT_TRUE(db.pendingIds().empty());
    // count covers live entries only; dead letters have their own counter.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.count(c); }), 0);
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.deadLetterCount(c); }), 1);
}

TEST(OutboxDao, DeadLetteredInTheOrderGivenUp) {
    OutboxDatabase db;
    const std::int64_t older = db.enqueue("order", "o1");
    const std::int64_t newer = db.enqueue("order", "o2");
    db.enqueue("order", "o3");  // live
    // The later entry is given up first, so ordering by id and ordering by the time of death give
    // opposite results.
    db.clock.set(kOutboxNow.addSeconds(5));
    db.markDead(newer, "poison (400): x");
    db.clock.set(kOutboxNow.addSeconds(9));
    db.markDead(older, "poison (400): y");
    EXPECT_EQ(idsOf(db.run([&](Db& c) { return db.dao.deadLettered(c); })),
              (std::vector<std::int64_t>{newer, older}));
    EXPECT_EQ(idsOf(db.run([&](Db& c) { return db.dao.deadLettered(c, 1); })),
              std::vector<std::int64_t>{newer});
}

// The only entry is followed by an unused id. An update or delete that matches no row is no error
// in SQLite, so the calls pass silently and must leave the other entry as it was, field by field.
TEST(OutboxDao, SingleEntryChangesOfAnUnknownIdChangeNothing) {
    OutboxDatabase db;
    const std::int64_t id = db.enqueue("order", "o1");
    const std::vector<OutboxEntryRow> before = db.all();
    db.run([&](Db& c) {
        db.dao.recordFailure(c, id + 1, "x");
        db.dao.defer(c, id + 1, 15s);
        db.dao.markDeadLetter(c, id + 1, "poison (400): x");
        db.dao.remove(c, id + 1);
    });
    EXPECT_EQ(db.all(), before);
}

TEST(OutboxDao, RemoveDeletesOneEntry) {
    OutboxDatabase db;
    const std::int64_t delivered = db.enqueue("order", "o1");
    const std::int64_t dead = db.enqueue("order_items", "o1");
    // Has the same type and entity id as the dead letter that is removed, which shows that removal
    // goes by entry id and not by key.
    const std::int64_t kept = db.enqueue("order_items", "o1");
    db.markDead(dead, "poison (409): conflict");
    db.run([&](Db& c) {
        db.dao.remove(c, delivered);
        db.dao.remove(c, dead);
    });
    EXPECT_EQ(idsOf(db.all()), std::vector<std::int64_t>{kept});
}

// With nothing stored, each query has to answer with an empty list, zero, false or no value, and
// not with an exception.
TEST(OutboxDao, EmptyTable) {
    OutboxDatabase db;
    db.run([&](Db& c) {
        EXPECT_TRUE(db.dao.pending(c, 50).empty());
        EXPECT_TRUE(db.dao.deadLettered(c).empty());
        EXPECT_EQ(db.dao.count(c), 0);
        EXPECT_EQ(db.dao.deadLetterCount(c), 0);
        EXPECT_TRUE(db.dao.escalatedNeverDrop(c).empty());
        EXPECT_TRUE(db.dao.liveEntityKeys(c).empty());
        EXPECT_TRUE(db.dao.deadEntityKeys(c).empty());
        EXPECT_TRUE(db.dao.deadDependencyKeys(c).empty());
        EXPECT_FALSE(db.dao.hasEntryFor(c, "debt_repayment", "d1"));
        EXPECT_EQ(db.dao.liveSessionCloseSessionIdForDevice(c, "dev-1"), std::nullopt);
        EXPECT_EQ(db.dao.rekeySession(c, "s1", "s2"), 0);
    });
}

// ---- key sets and look-ups -------------------------------------------------------------------

TEST(OutboxDao, KeySets) {
    OutboxDatabase db;
    db.enqueue("order", "o1");
    db.enqueue("order", "o1");  // the same key twice: two entries, one key
    db.enqueueChild("payment", "p1", "order", "o1");
    // A dead child and its dead parent have the same entity id but different types, so their keys,
    // type and id joined by a bar, remain distinct.
    const std::int64_t deadChild = db.enqueueChild("order_items", "o2", "order", "o2");
    const std::int64_t deadParent = db.enqueue("order", "o2");
    const std::int64_t deadOrphan = db.enqueue("customer", "c1");
    db.markDead(deadChild, outbox::parentDeadLetteredReason("order", "o2"));
    db.markDead(deadParent, outbox::poisonReason(422, "bad"));
    db.markDead(deadOrphan, outbox::poisonReason(400, "bad"));

    db.run([&](Db& c) {
        // Counts go by entry and sets by key: three live entries make two live keys.
        EXPECT_EQ(db.dao.count(c), 3);
        EXPECT_EQ(db.dao.deadLetterCount(c), 3);
        EXPECT_EQ(db.dao.liveEntityKeys(c), (std::set<std::string>{"order|o1", "payment|p1"}));
        EXPECT_EQ(db.dao.deadEntityKeys(c),
                  (std::set<std::string>{"order_items|o2", "order|o2", "customer|c1"}));
        // Only dead entries name parents here; a live child's parent is not among them.
        EXPECT_EQ(db.dao.deadDependencyKeys(c), std::set<std::string>{"order|o2"});
    });
}

// A dead letter counts as well, so a caller that asks before adding does not queue the same change
// again. Type and id must both match, as the last two questions show.
TEST(OutboxDao, HasEntryForLiveAndDeadEntries) {
    OutboxDatabase db;
    const std::int64_t dead = db.enqueue("debt_repayment", "d1");
    db.markDead(dead, outbox::poisonReason(422, "bad"));
    db.enqueue("debt_repayment", "d2");
    db.run([&](Db& c) {
        EXPECT_TRUE(db.dao.hasEntryFor(c, "debt_repayment", "d1"));
        EXPECT_TRUE(db.dao.hasEntryFor(c, "debt_repayment", "d2"));
        EXPECT_FALSE(db.dao.hasEntryFor(c, "debt_repayment", "d3"));
        EXPECT_FALSE(db.dao.hasEntryFor(c, "payment", "d1"));
    });
}

// Money entries are never given up by the drainer, nor session openings for a failure that may
// pass; the ones that have failed for long are listed for the operator.
TEST(OutboxDao, EscalatedNeverDrop) {
    struct Case {
        const char* type;
        std::int64_t attempts;
        std::int64_t ageSeconds;
        bool dead;
        bool listed;
    };
    // An entry of an escalated type is listed once it has 10 attempts or is older than 900 s;
    // either is enough. Attempts 9 and age 899 sit just below both limits.
    const Case cases[] = {
        {"cash_movement", 10, 60, false, true},   // enough failures
        {"cash_movement", 0, 901, false, true},   // old enough
        {"cash_movement", 9, 899, false, false},  // neither
        {"cash_movement", 9, 900, false, false},  // exactly 15 minutes is not yet too long
        {"session_close", 10, 0, false, true},    {"order_return", 0, 3600, false, true},
        {"cash_movement", 40, 3600, true, false},  // a dead letter is listed elsewhere
        {"order", 30, 3600, false, false},         // may be given up, so never escalated
        {"payment", 30, 3600, false, false},      {"session_open", 12, 0, false, true},
    };
    OutboxDatabase db;
    // Created oldest first in the order listed below, so the expected list is in queue order.
    std::vector<std::size_t> byAge(std::size(cases));
    for (std::size_t k = 0; k < byAge.size(); ++k)
        byAge[k] = k;
    // The sort is stable, so cases of equal age keep their table order, and enqueueing them in
    // turn gives ids that rise within the same second.
    std::stable_sort(byAge.begin(), byAge.end(), [&](std::size_t a, std::size_t b) {
        return cases[a].ageSeconds > cases[b].ageSeconds;
    });
    std::vector<std::int64_t> ids(std::size(cases));
    std::vector<std::int64_t> expected;
    for (std::size_t k : byAge) {
        const Case& c = cases[k];
        // An entry's age comes from the clock at the time it is enqueued, so the clock is set back
        // separately for each case.
        db.clock.set(kOutboxNow.addSeconds(-c.ageSeconds));
        ids[k] = db.enqueue(c.type, "e" + std::to_string(k));
        db.setAttempts(ids[k], c.attempts);
        if (c.dead) db.markDead(ids[k], "poison (422): bad");
        if (c.listed) expected.push_back(ids[k]);
    }
    // The half second makes the 900-second entry 900.5 s old, yet it must stay unlisted, because
    // ages are compared in whole seconds.
    db.clock.set(kOutboxNow.addMicros(500'000));
    const std::vector<OutboxEntryRow> listed =
        db.run([&](Db& c) { return db.dao.escalatedNeverDrop(c); });
    EXPECT_EQ(idsOf(listed), expected);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(std::string(cases[k].type) + " attempts " + std::to_string(cases[k].attempts) +
                     " age " + std::to_string(cases[k].ageSeconds));
        const bool found = std::find(expected.begin(), expected.end(), ids[k]) != expected.end();
        EXPECT_EQ(found, cases[k].listed);
        const std::string_view type = cases[k].type;
        // session_open separates the two questions: it is escalated when stuck but is not among
        // the types that are never dropped.
        EXPECT_EQ(OutboxDao::isEscalatedWhenStuck(type), type != "order" && type != "payment");
        EXPECT_EQ(OutboxDao::isNeverDrop(type),
                  type != "order" && type != "payment" && type != "session_open");
    }
}

// A session's close waits for the money booked to it: its live orders, payments, cash movements
// and returns, found by their payloads' session.
TEST(OutboxDao, HasLiveMoneyOfSession) {
    OutboxDatabase db;
    db.enqueue("customer", "c1", R"({"cashierSessionId":"s-customer"})");  // not money
    // A payload that is not JSON, or not an object, must be passed over without an error and
    // without ending the search, since the matching entries come after it.
    db.enqueue("order", "o1", "not json");
    db.enqueue("payment", "p1", R"([1,2])");
    db.markDead(db.enqueue("payment", "p2", R"({"cashierSessionId":"s-dead"})"), "poison (422): x");
    // Each of the four money types has a session of its own, so a hit proves that this very type
    // is searched.
    db.enqueue("cash_movement", "m1", R"({"cashierSessionId":"s-cash"})");
    db.enqueue("order_return", "o2", R"({"id":"r1","cashierSessionId":"s-return"})");
    db.enqueue("order", "o3", R"({"id":"o3","cashierSessionId":"s-order"})");
    db.enqueue("payment", "p3", R"({"id":"p3","cashierSessionId":"s-payment"})");
    for (const auto& [session, waits] :
         std::vector<std::pair<std::string, bool>>{{"s-customer", false},
                                                   {"s-dead", false},
                                                   {"s-cash", true},
                                                   {"s-return", true},
                                                   {"s-order", true},
                                                   {"s-payment", true},
                                                   {"s-none", false}}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(db.run([&](Db& c) { return db.dao.hasLiveMoneyOfSession(c, session); }), waits);
    }
}

// ---- revival and backoff resets --------------------------------------------------------------

TEST(OutboxDao, ResurrectRetryableDeadLetters) {
    OutboxDatabase db;
    const std::int64_t maxed = db.enqueue("order", "o1");
    // No order o9 is in the queue, so the revival goes by the stored reason and does not look for
    // the parent.
    const std::int64_t orphaned = db.enqueueChild("payment", "p1", "order", "o9");
    const std::int64_t poisoned = db.enqueue("order", "o2");
    const std::int64_t live = db.enqueue("order", "o3");
    // Gives the first entry a count and an error, to see which of them the revival resets, and the
    // live one a count and a delay that it must leave alone.
    db.run([&](Db& c) {
        db.dao.recordFailure(c, maxed, "timeout");
        db.dao.recordFailure(c, live, "timeout");
    });
    db.markDead(maxed, outbox::maxAttemptsReason(8, "timeout"));
    db.markDead(orphaned, outbox::parentDeadLetteredReason("order", "o9"));
    db.markDead(poisoned, outbox::poisonReason(422, "unknown product"));
    // Taken after the failure, so the comparison also covers the live entry's count and waiting
    // time.
    const OutboxEntryRow liveBefore = db.row(live);

    // Too many attempts and a dead parent are reasons that may pass, so two come back. A poison
    // reason means that the content was refused, and sending it again unchanged would not help.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.resurrectRetryableDeadLetters(c); }), 2);
    for (std::int64_t id : {maxed, orphaned}) {
        const OutboxEntryRow r = db.row(id);
        EXPECT_TRUE(isLive(r)) << id;
        EXPECT_EQ(r.attempts, 0) << id;
        EXPECT_EQ(r.nextAttemptAt, std::nullopt) << id;
    }
    EXPECT_EQ(db.row(maxed).lastError, "timeout");
    EXPECT_EQ(db.row(poisoned).deadLetterReason, outbox::poisonReason(422, "unknown product"));
    EXPECT_EQ(db.row(live), liveBefore);
    // A second call finds nothing left to revive and returns 0, so repeating it does no harm.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.resurrectRetryableDeadLetters(c); }), 0);
}

// Unlike the general revival, this one brings back poisoned entries too, but of the named type
// only.
TEST(OutboxDao, ResurrectDeadLettersOfType) {
    OutboxDatabase db;
    const std::int64_t poisoned = db.enqueue("order_return", "o1");
    const std::int64_t maxed = db.enqueue("order_return", "o2");
    const std::int64_t other = db.enqueue("order", "o1");
    db.markDead(poisoned, outbox::poisonReason(422, "bad"));
    db.markDead(maxed, outbox::maxAttemptsReason(8, "x"));
    db.markDead(other, outbox::maxAttemptsReason(8, "x"));
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.resurrectDeadLettersOfType(c, "order_return"); }),
              2);
    EXPECT_TRUE(isLive(db.row(poisoned)));
    EXPECT_TRUE(isLive(db.row(maxed)));
    EXPECT_FALSE(isLive(db.row(other)));
}

TEST(OutboxDao, ResurrectDeadChain) {
    struct Case {
        bool includePoison;
        int revived;
    };
    for (const Case& k : {Case{false, 2}, Case{true, 3}}) {
        SCOPED_TRACE(k.includePoison);
        OutboxDatabase db;
        const std::int64_t parent = db.enqueue("order", "o1");
        const std::int64_t child = db.enqueueChild("payment", "p1", "order", "o1");
        const std::int64_t poisonedChild = db.enqueueChild("order_items", "o1", "order", "o1");
        // Hangs on the payment and not on the order, so it lies two steps from the key being
        // revived. Revival reaches direct children only, and this entry must stay dead.
        const std::int64_t grandchild = db.enqueueChild("order_return", "p1", "payment", "p1");
        const std::int64_t otherKey = db.enqueue("order", "o2");
        const std::int64_t liveChild = db.enqueueChild("order_status", "o1", "order", "o1");
        // Were the live child treated as revived, its count would fall to 0; the 4 must still be
        // there at the end.
        db.setAttempts(liveChild, 4);
        db.markDead(parent, outbox::maxAttemptsReason(8, "timeout"));
        db.markDead(child, outbox::parentDeadLetteredReason("order", "o1"));
        db.markDead(poisonedChild, outbox::poisonReason(422, "bad"));
        db.markDead(grandchild, outbox::parentDeadLetteredReason("payment", "p1"));
        db.markDead(otherKey, outbox::maxAttemptsReason(8, "timeout"));

        // Without poison the parent and one child return, which makes 2; with it the poisoned
        // child joins them, which makes 3.
        EXPECT_EQ(db.run([&](Db& c) {
            return db.dao.resurrectDeadChain(c, "order", "o1", k.includePoison);
        }),
                  k.revived);
        EXPECT_TRUE(isLive(db.row(parent)));
        EXPECT_TRUE(isLive(db.row(child)));
        EXPECT_EQ(isLive(db.row(poisonedChild)), k.includePoison);
        EXPECT_FALSE(isLive(db.row(grandchild)));
        EXPECT_FALSE(isLive(db.row(otherKey)));
        EXPECT_EQ(db.row(liveChild).attempts, 4);
    }
}

// A closing drawer brings back the money booked to it, whatever it died of, with what hangs
// on that money directly; nothing of another session, and nothing live.
TEST(OutboxDao, ResurrectDeadMoneyOfSession) {
    OutboxDatabase db;
    const std::string s2 = R"({"cashierSessionId":"s-2"})";
    const std::int64_t order = db.enqueue("order", "o1", s2);
    const std::int64_t payment = db.enqueueChild("payment", "p1", "order", "o1", s2);
    // Its payload names no session, so it can be found only through its parent, the order.
    const std::int64_t status = db.enqueueChild("order_status", "o1", "order", "o1");
    const std::int64_t movement = db.enqueue("cash_movement", "m1", s2);
    const std::int64_t elsewhere = db.enqueue("payment", "p2", R"({"cashierSessionId":"s-3"})");
    // Carries the session but is not money, so the session alone must not be enough.
    const std::int64_t customer = db.enqueue("customer", "c1", s2);
    const std::int64_t unreadable = db.enqueue("order", "o2", "not json");
    // Already live and of the right session; its count of 3 shows whether it was touched.
    const std::int64_t live = db.enqueue("payment", "p3", s2);
    db.setAttempts(live, 3);
    // A poison reason does not hold an entry back here, in contrast to the general revival.
    db.markDead(order, outbox::poisonReason(400, "refused once"));
    db.markDead(payment, outbox::parentDeadLetteredReason("order", "o1"));
    db.markDead(status, outbox::parentDeadLetteredReason("order", "o1"));
    db.markDead(movement, outbox::maxAttemptsReason(25, "timeout"));
    for (const std::int64_t id : {elsewhere, customer, unreadable})
        db.markDead(id, outbox::poisonReason(422, "bad"));

    // The order, the payment and the movement match by payload and the status entry by its parent.
    // The payment matches both ways but is counted once.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.resurrectDeadMoneyOfSession(c, "s-2"); }), 4);
    for (const std::int64_t id : {order, payment, status, movement}) {
        EXPECT_TRUE(isLive(db.row(id))) << id;
        EXPECT_EQ(db.row(id).attempts, 0) << id;
    }
    for (const std::int64_t id : {elsewhere, customer, unreadable})
        EXPECT_FALSE(isLive(db.row(id))) << id;
    EXPECT_EQ(db.row(live).attempts, 3);
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.resurrectDeadMoneyOfSession(c, "s-2"); }), 0);
}

TEST(OutboxDao, ClearAndResetBackoffsTouchLiveEntriesOnly) {
    OutboxDatabase db;
    const std::int64_t waiting = db.enqueue("order", "o1");
    // Has a count but no delay, so the two operations under test treat it differently.
    const std::int64_t counted = db.enqueue("order", "o2");
    const std::int64_t fresh = db.enqueue("order", "o3");
    const std::int64_t dead = db.enqueue("order", "o4");
    db.run([&](Db& c) {
        db.dao.recordFailure(c, waiting, "timeout");
        db.dao.recordFailure(c, dead, "timeout");
    });
    db.setAttempts(counted, 2);
    db.markDead(dead, outbox::poisonReason(400, "bad"));
    // Taken once the entry is dead, with its count of 1 still in place, so a reset that also
    // reached dead letters would show.
    const OutboxEntryRow deadBefore = db.row(dead);

    // Only one live entry has a delay. Its count remains 1, so the next failure waits 20 s and not
    // 10.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.clearBackoffDelays(c); }), 1);
    EXPECT_EQ(db.row(waiting).nextAttemptAt, std::nullopt);
    EXPECT_EQ(db.row(waiting).attempts, 1);
    EXPECT_EQ(db.pendingIds(), (std::vector<std::int64_t>{waiting, counted, fresh}));

    db.run([&](Db& c) { db.dao.recordFailure(c, waiting, "timeout"); });
    // The reset changes live entries with a count or a delay, here two; the fresh entry has
    // neither and is not counted as changed.
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.resetAllBackoffs(c); }), 2);
    for (std::int64_t id : {waiting, counted, fresh}) {
        EXPECT_EQ(db.row(id).attempts, 0) << id;
        EXPECT_EQ(db.row(id).nextAttemptAt, std::nullopt) << id;
    }
    EXPECT_EQ(db.row(dead), deadBefore);
}

// The work SQLite does for the operation, in hundreds of its virtual machine's steps.
std::int64_t hundredsOfStepsOf(Db& c, const std::function<void(Db&)>& operation) {
    std::int64_t hundreds = 0;
    // SQLite calls the handler about once per 100 instructions of its virtual machine, which
    // measures work without depending on the speed of the machine.
    sqlite3_progress_handler(
        c.handle(), 100,
        [](void* counted) {
            ++*static_cast<std::int64_t*>(counted);
            // Zero lets the statement go on; any other value would interrupt it.
            return 0;
        },
        &hundreds);
    operation(c);
    // The handler holds a pointer to the local counter, so it must be taken off before the
    // function returns, or later statements on this connection would write through a dangling
    // pointer.
    sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
    return hundreds;
}

TEST(OutboxDao, WhatEveryWriteAndPassAsksDoesNotWalkTheBacklog) {
    // Every local write clears the delays, and every drain pass counts the entries and takes the
    // first due ones; a branch offline for a day holds tens of thousands, and none of these may
    // read them one by one.
    const std::string order(4000, 'x');  // an order's payload, beyond a page
    struct Outbox {
        OutboxDatabase db;
        std::int64_t plain;
    };
    // Held by pointer so that an outbox stays at its address when the vector grows: its dao works
    // with the clock inside the same object.
    std::vector<std::unique_ptr<Outbox>> outboxes;
    // The two outboxes differ only in the number of plain entries, so a difference in steps can
    // come only from the size of the backlog.
    for (const std::int64_t plain : {10, 3000}) {
        auto outbox = std::make_unique<Outbox>();
        outbox->plain = plain;
        OutboxDatabase& db = outbox->db;
        db.run([&](Db& c) {
            for (std::int64_t n = 0; n < plain; ++n)
                db.dao.enqueue(c, "order", "o" + std::to_string(n), "create", order);
            // Three entries with a delay, live but not due, are what clearBackoffDelays has to
            // find; the two customers that follow are dead letters.
            for (const char* id : {"late-1", "late-2", "late-3"})
                db.dao.recordFailure(c, db.dao.enqueue(c, "payment", id, "create", order), "5xx");
            for (const char* id : {"given-up-1", "given-up-2"})
                db.dao.markDeadLetter(c, db.dao.enqueue(c, "customer", id, "create", order),
                                      outbox::poisonReason(400, "bad"));
        });
        outboxes.push_back(std::move(outbox));
    }
    struct Case {
        const char* name;
        std::function<std::int64_t(const OutboxDao&, Db&)> operation;
        std::function<std::int64_t(std::int64_t plain)> expected;
    };
    // Expected results are given as functions of the backlog: count is 13 for the small outbox and
    // 3003 for the large one, while the other three give the same answer for both.
    const Case cases[] = {
        {"count", [](const OutboxDao& o, Db& c) { return o.count(c); },
         [](std::int64_t plain) { return plain + 3; }},
        {"deadLetterCount", [](const OutboxDao& o, Db& c) { return o.deadLetterCount(c); },
         [](std::int64_t) { return std::int64_t{2}; }},
        {"pending",
         [](const OutboxDao& o, Db& c) {
             return static_cast<std::int64_t>(o.pending(c, 5).size());
         },
         [](std::int64_t) { return std::int64_t{5}; }},
        {"clearBackoffDelays",
         [](const OutboxDao& o, Db& c) { return std::int64_t{o.clearBackoffDelays(c)}; },
         [](std::int64_t) { return std::int64_t{3}; }},
    };
    for (const Case& probe : cases) {
        SCOPED_TRACE(probe.name);
        std::vector<std::int64_t> steps;
        for (const auto& outbox : outboxes) {
            // None of the operations can return -1, so it would reveal an operation that did not
            // run.
            std::int64_t result = -1;
            steps.push_back(outbox->db.run([&](Db& c) {
                return hundredsOfStepsOf(
                    c, [&](Db& d) { result = probe.operation(outbox->db.dao, d); });
            }));
            EXPECT_EQ(result, probe.expected(outbox->plain));
        }
        // A walk over the larger backlog would need at least one step for each of its 2990
        // additional entries, about 30 hundreds; the margin of 2 only absorbs small differences.
        EXPECT_LE(steps[1], steps[0] + 2)
            << "the large outbox took " << steps[1] << " hundred steps, the small one " << steps[0];
    }
}

// ---- cashier sessions ------------------------------------------------------------------------

TEST(OutboxDao, RekeySession) {
    struct Entry {
        const char* name;
        const char* type;
        std::optional<std::string> parentType;
        std::optional<std::string> parentId;
        std::string payload;
        bool dead;
        // After the rekey:
        std::string payloadAfter;
        std::optional<std::string> parentIdAfter;
    };
    // The payload's session and the parent are changed independently, and three entries are
    // affected: payload and parent, payload only, parent only. An entry whose payload is not a
    // JSON object is left alone entirely, even where its parent is S1, and so are dead letters and
    // the opening of S1 itself.
    const Entry entries[] = {
        {"the old session's own opening", "session_open", std::nullopt, std::nullopt,
         R"({"id":"S1","cashierSessionId":"S1"})", false, R"({"id":"S1","cashierSessionId":"S1"})",
         std::nullopt},
        {"payload and parent", "order", "session_open", "S1",
         R"({"id":"o1","cashierSessionId":"S1","total":5})", false,
         R"({"id":"o1","cashierSessionId":"S2","total":5})", "S2"},
        {"payload only", "payment", "order", "o1", R"({"id":"p1","cashierSessionId":"S1"})", false,
         R"({"id":"p1","cashierSessionId":"S2"})", "o1"},
        // Encoded again although unchanged: the compact form.
        {"parent only", "session_close", "session_open", "S1", R"({"id": "S1", "deviceId": "d1"})",
         false, R"({"id":"S1","deviceId":"d1"})", "S2"},
        {"payload not JSON", "cash_movement", "session_open", "S1", "not json", false, "not json",
         "S1"},
        {"payload not an object", "cash_movement", "session_open", "S1", R"(["S1"])", false,
         R"(["S1"])", "S1"},
        {"dead letter", "cash_movement", "session_open", "S1", R"({"cashierSessionId":"S1"})", true,
         R"({"cashierSessionId":"S1"})", "S1"},
        {"another session", "cash_movement", "session_open", "S3", R"({"cashierSessionId":"S3"})",
         false, R"({"cashierSessionId":"S3"})", "S3"},
        {"session id not a text", "order", std::nullopt, std::nullopt, R"({"cashierSessionId":1})",
         false, R"({"cashierSessionId":1})", std::nullopt},
        {"another parent type", "order_items", "order", "S1", R"({"orderId":"S1"})", false,
         R"({"orderId":"S1"})", "S1"},
    };
    OutboxDatabase db;
    std::vector<std::int64_t> ids;
    for (const Entry& e : entries) {
        // The right-hand side is made a std::string so that the texts are compared; two C strings
        // would compare as addresses. The opening gets the session's own id as its entity id.
        ids.push_back(db.enqueue(e.type, e.type == std::string("session_open") ? "S1" : "x",
                                 e.payload,
                                 {.dependencyType = e.parentType, .dependencyId = e.parentId}));
        // Marked dead before the rekey, which has to skip it.
        if (e.dead) db.markDead(ids.back(), outbox::parentDeadLetteredReason("session_open", "S1"));
    }
    EXPECT_EQ(db.run([&](Db& c) { return db.dao.rekeySession(c, "S1", "S2"); }), 3);
    for (std::size_t k = 0; k < std::size(entries); ++k) {
        SCOPED_TRACE(entries[k].name);
        const OutboxEntryRow r = db.row(ids[k]);
        // Compared as text, so the order of the keys in the payload must survive the new encoding
        // too.
        EXPECT_EQ(r.payload, entries[k].payloadAfter);
        EXPECT_EQ(r.dependencyId, entries[k].parentIdAfter);
        EXPECT_EQ(r.dependencyType, entries[k].parentType);
    }
}

TEST(OutboxDao, LiveSessionCloseSessionIdForDevice) {
    OutboxDatabase db;
    // Queues a closing of the given age and returns its id, which is needed for the one that is
    // marked dead. Only the distance in time matters, since the newest live closing wins.
    const auto close = [&](const std::string& session, const std::string& payload,
                           std::int64_t ageSeconds) {
        db.clock.set(kOutboxNow.addSeconds(-ageSeconds));
        return db.enqueue("session_close", session, payload);
    };
    close("S1", R"({"id":"S1","deviceId":"d1"})", 30);
    close("S2", R"({"id":"S2","deviceId":"d1"})", 20);
    close("S3", R"({"id":"S3","deviceId":"d1"})", 20);  // same second, enqueued later
    // Newer than S3 and for the same device, so it would win if dead letters were considered.
    db.markDead(close("S4", R"({"id":"S4","deviceId":"d1"})", 10), "poison (409): closed");
    close("S5", R"({"id":"S5","deviceId":"d2"})", 5);
    // The newest entries have an unreadable payload and a null device. They must be passed over
    // without hiding the older closings behind them.
    close("S6", "not json", 1);
    close("S7", R"({"id":"S7","deviceId":null})", 1);
    // An opening and not a closing, so d3 has no answer although its device is named in the queue.
    db.enqueue("session_open", "S8", R"({"id":"S8","deviceId":"d3"})");

    struct Case {
        const char* device;
        std::optional<std::string> session;
    };
    // For d1, S2 and S3 tie on the second and the later entry wins; S1 is older and S4 is dead.
    for (const Case& c :
         {Case{"d1", "S3"}, Case{"d2", "S5"}, Case{"d3", std::nullopt}, Case{"d4", std::nullopt}}) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(
            db.run([&](Db& x) { return db.dao.liveSessionCloseSessionIdForDevice(x, c.device); }),
            c.session);
    }
}

}  // namespace
}  // namespace kelmor::db
