// The database worker: transactions queued together share one commit, a transaction SQLite
// ends by itself commits nothing of its closure, and every caller is answered when the database
// goes away. What reaches the file, and when, is seen from another connection to it.
#include "local_db/src/database/app_database.h"

#include "local_db/src/sqlite/database_error.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_database.h"
#include "tests/support/temp_dir.h"

#include <QObject>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelmor::db {
namespace {

using test::TempDatabase;

constexpr const char* kSchema =
    "CREATE TABLE products (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE parents (id TEXT PRIMARY KEY);"
    "CREATE TABLE children (id TEXT PRIMARY KEY,"
    " parent_id TEXT REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);";

struct WorkerRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void addProduct(Db& c, const std::string& id) {
    c.execute("INSERT INTO products (id, name) VALUES (?, ?)", id, "name " + id);
}

// The product ids another connection sees in the file: what has committed.
std::string committedIds(const std::string& path) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string ids;
    if (sqlite3_prepare_v2(h, "SELECT id FROM products ORDER BY id", -1, &st, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (!ids.empty()) ids += ",";
            ids += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return ids;
}

std::atomic<int> g_commits{0};
int countCommit(void*) {
    ++g_commits;
    return 0;
}

// Holds the worker inside a closure until opened, so that whatever is submitted meanwhile
// queues up behind it and the worker finds it all waiting at once.
class WorkerGate {
public:
    ~WorkerGate() {
        open();
        if (opener_.joinable()) opener_.join();
    }

    // Inside a closure: waits there until opened. It also starts counting the connection's
    // commits.
    void hold(Db& c) {
        sqlite3_commit_hook(c.handle(), &countCommit, nullptr);
        entered_ = true;
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    // The closure to submit first (with run: it is no transaction).
    std::function<void(Db&)> closure() {
        return [this](Db& c) { hold(c); };
    }
    void waitUntilEntered() const {
        while (!entered_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // For a test that blocks the event-loop thread itself meanwhile.
    void openAfter(std::chrono::milliseconds delay) {
        opener_ = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            open();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    std::atomic<bool> entered_{false};
    std::thread opener_;
};

// What one caller got, and what another connection saw of the file when it got it.
struct Answer {
    bool done = false;
    std::string value;
    std::string error;
    std::string committedWhenAnswered;
};

QCoro::Task<void> await(QCoro::Task<std::string> task, const std::string* path, Answer* answer) {
    try {
        answer->value = co_await std::move(task);
    } catch (const std::exception& e) {
        answer->error = e.what();
    }
    answer->committedWhenAnswered = committedIds(*path);
    answer->done = true;
}

using Work = std::function<std::string(Db&)>;

Work write(std::string id) {
    return [id](Db& c) {
        addProduct(c, id);
        return id;
    };
}

// Its own nested transaction fails and is caught: only the nested part is undone.
Work writeWithFailedInner(std::string id) {
    return [id](Db& c) {
        addProduct(c, id);
        try {
            c.transaction([&](Db& inner) {
                addProduct(inner, id + "-inner");
                throw WorkerRefusal("inner refused");
            });
        } catch (const WorkerRefusal&) {
        }
        return id;
    };
}

Work refuse(std::string id) {
    return [id](Db& c) -> std::string {
        addProduct(c, id);
        throw WorkerRefusal("Order " + id + " refused");
    };
}

// One row larger than the room the file has left: SQLite ends the whole transaction.
Work fillDisk(std::string id) {
    return [id](Db& c) {
        c.execute("INSERT INTO products (id, name) VALUES (?, zeroblob(1000000))", id);
        return id;
    };
}

// Breaks a deferred constraint: only the COMMIT fails.
Work orphanChild(std::string id) {
    return [id](Db& c) {
        addProduct(c, id);
        c.execute("INSERT INTO children (id, parent_id) VALUES (?, 'missing')", id);
        return id;
    };
}

// Ends its own savepoint behind the connection's back, then fails: it cannot be undone.
Work undoImpossible(std::string id) {
    return [id](Db& c) -> std::string {
        addProduct(c, id);
        c.execute("RELEASE sp2");
        throw WorkerRefusal("Order " + id + " refused");
    };
}

// Three transactions queued together behind a busy worker. Those that ran in a shared
// transaction that did not commit all get its error; one that never started in it (because the
// batch had to end before it) commits on its own afterwards.
TEST(AppDatabase, TransactionsQueuedTogetherShareOneCommit) {
    struct Case {
        const char* name;
        bool smallDisk;
        std::vector<Work> members;
        std::string committed;
        std::vector<std::string> errors;  // per member; empty: its own id came back
        int told;                         // products watchers told
    };
    const std::string full = "database or disk is full";
    const std::string foreignKey = "FOREIGN KEY constraint failed";
    const std::string undo = "Order B refused (rollback failed: no such savepoint: sp2)";
    const std::vector<Case> cases = {
        {"the middle one throws",
         false,
         {writeWithFailedInner("A"), refuse("B"), write("C")},
         "A,C",
         {"", "Order B refused", ""},
         1},
        {"the last one fills the disk",
         true,
         {write("A"), write("B"), fillDisk("C")},
         "",
         {full, full, full},
         0},
        {"the middle one fills the disk: the last waits for a new transaction",
         true,
         {write("A"), fillDisk("B"), write("C")},
         "C",
         {full, full, ""},
         1},
        {"the commit is refused",
         false,
         {write("A"), orphanChild("B"), write("C")},
         "",
         {foreignKey, foreignKey, foreignKey},
         0},
        {"a member cannot be undone",
         false,
         {write("A"), undoImpossible("B"), write("C")},
         "C",
         {undo, undo, ""},
         1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDatabase db;
        db->setBatchTimeLimit(std::chrono::seconds(30));
        db.run([&](Db& c) {
            c.executeScript(kSchema);
            if (tc.smallDisk) {
                auto pages = c.query("PRAGMA page_count");
                pages.step();
                c.execute("PRAGMA max_page_count = " + std::to_string(pages.int64At(0) + 2));
            }
        });
        int told = 0;
        std::string committedWhenTold;
        QObject context;
        db->watch({"products"}, &context, [&] {
            ++told;
            committedWhenTold = committedIds(db.path());
        });

        WorkerGate gate;
        g_commits = 0;
        auto gated = db->run(gate.closure());
        std::vector<Answer> answers(tc.members.size());
        std::vector<QCoro::Task<void>> callers;
        for (std::size_t i = 0; i < tc.members.size(); ++i)
            callers.push_back(await(db->transaction(tc.members[i]), &db.path(), &answers[i]));
        gate.open();
        ASSERT_TRUE(test::spinUntil([&] {
            for (const Answer& a : answers) {
                if (!a.done) return false;
            }
            return true;
        }));
        test::spinFor(20);  // a late notice would arrive here

        EXPECT_EQ(committedIds(db.path()), tc.committed);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(answers[i].error, tc.errors[i]);
            if (tc.errors[i].empty()) {
                EXPECT_NE(answers[i].value, "");
                // Answered only once its row was in the file for everybody.
                EXPECT_NE(answers[i].committedWhenAnswered.find(answers[i].value),
                          std::string::npos)
                    << answers[i].committedWhenAnswered;
            }
        }
        EXPECT_EQ(told, tc.told);
        if (tc.told > 0) {
            EXPECT_EQ(committedWhenTold, tc.committed);
        }
        if (tc.committed == "A,C") {
            EXPECT_EQ(g_commits, 1) << "the three did not share one commit";
            // The caller whose transaction failed is answered after the others committed too.
            EXPECT_EQ(answers[1].committedWhenAnswered, "A,C");
        }
        // The connection is not left inside a transaction, and the file takes writes again.
        db.run([](Db& c) { c.execute("PRAGMA max_page_count = 1000000"); });
        db.transaction([](Db& c) { addProduct(c, "Z"); });
        EXPECT_NE(committedIds(db.path()).find('Z'), std::string::npos);
    }
}

QCoro::Task<void> countProducts(AppDatabase& db, int* seen) {
    auto count = [](Db& c) {
        auto st = c.query("SELECT COUNT(*) FROM products");
        st.step();
        return static_cast<int>(st.int64At(0));
    };
    auto reading = db.run(count);
    *seen = co_await std::move(reading);
}

// A read queued between transactions is not passed over: the transactions before it commit
// without waiting for those after it, and it sees exactly the former. A transaction that runs
// past the time bound, or a queue longer than the count bound, is split into several commits.
TEST(AppDatabase, SharedCommitsAreBounded) {
    struct Case {
        const char* name;
        int before;  // transactions queued before the read
        int after;   // and after it
        bool slowFirst;
        int minCommits;
        int maxCommits;
    };
    const int many = 2 * AppDatabase::kBatchMaxTransactions + 1;
    const std::vector<Case> cases = {
        {"a read between transactions", 2, 2, false, 2, 4},
        {"the first runs past the time bound", 2, 0, true, 2, 2},
        {"more transactions than one commit takes", many, 0, false, 3, many},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDatabase db;
        db.run([](Db& c) { c.executeScript(kSchema); });
        WorkerGate gate;
        g_commits = 0;
        auto gated = db->run(gate.closure());
        std::vector<Answer> answers(tc.before + tc.after);
        std::vector<QCoro::Task<void>> callers;
        int seenByRead = -1;
        const auto slow = [](Db& c) {
            addProduct(c, "slow");
            std::this_thread::sleep_for(AppDatabase::kBatchMaxTime + std::chrono::milliseconds(20));
            return std::string("slow");
        };
        for (int i = 0; i < tc.before + tc.after; ++i) {
            if (i == tc.before) callers.push_back(countProducts(db.db(), &seenByRead));
            Work work = (i == 0 && tc.slowFirst) ? Work(slow) : write("T" + std::to_string(i));
            callers.push_back(await(db->transaction(work), &db.path(), &answers[i]));
        }
        gate.open();
        ASSERT_TRUE(test::spinUntil([&] {
            for (const Answer& a : answers) {
                if (!a.done) return false;
            }
            return true;
        }));
        for (const Answer& a : answers)
            EXPECT_EQ(a.error, "");
        if (tc.after > 0) {
            EXPECT_EQ(seenByRead, tc.before);
        }
        EXPECT_GE(g_commits, tc.minCommits);
        EXPECT_LE(g_commits, tc.maxCommits);
    }
}

// SQLite ends the whole transaction by itself after some errors (here a full disk) even when
// they happen in a nested one. Whatever the closure does afterwards must neither commit on its
// own nor be reported as done, and watchers hear of nothing; a statement that SQLite undoes
// alone leaves the transaction going.
TEST(AppDatabase, TransactionEndedBySqliteCommitsNothingOfItsClosure) {
    struct Case {
        const char* name;
        std::function<void(Db&)> afterNestedFailure;
        const char* nested;  // the statement that fails inside the nested transaction
        std::string committed;
        bool fails;
        bool laterStatementFails;  // seen by the closure itself
    };
    const char* oneLargeRow = "INSERT INTO products (id, name) VALUES ('F', zeroblob(1000000))";
    const char* manyLargeRows = "INSERT INTO products SELECT 'F' || value, zeroblob(100000) FROM"
                                " (SELECT 1 AS value UNION ALL SELECT 2)";
    const std::vector<Case> cases = {
        {"the closure goes on writing", [](Db& c) { addProduct(c, "C"); }, oneLargeRow, "", true,
         true},
        {"the closure only reads", [](Db& c) { c.query("SELECT COUNT(*) FROM products").step(); },
         oneLargeRow, "", true, true},
        {"the closure swallows every later failure",
         [](Db& c) {
             try {
                 addProduct(c, "C");
             } catch (const DatabaseError&) {
             }
         },
         oneLargeRow, "", true, false},
        {"the closure goes on after SQLite undid the statement alone",
         [](Db& c) { addProduct(c, "C"); }, manyLargeRows, "A,C", false, false},
    };
    struct Path {
        const char* name;
        bool shared;  // submitted as AppDatabase::transaction, or as run with its own transaction
    };
    for (const Path& path : {Path{"own transaction", false}, Path{"shared commit", true}}) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(std::string(path.name) + ": " + tc.name);
            TempDatabase db;
            db.run([](Db& c) {
                c.executeScript(kSchema);
                auto pages = c.query("PRAGMA page_count");
                pages.step();
                c.execute("PRAGMA max_page_count = " + std::to_string(pages.int64At(0) + 2));
            });
            int told = 0;
            QObject context;
            db->watch({"products"}, &context, [&] { ++told; });

            std::string laterStatementError;
            auto work = [&](Db& c) {
                addProduct(c, "A");
                try {
                    c.transaction([&](Db& inner) { inner.execute(tc.nested); });
                    ADD_FAILURE() << "the disk did not fill";
                } catch (const SqliteError& e) {
                    EXPECT_EQ(e.code(), SQLITE_FULL);
                }
                try {
                    tc.afterNestedFailure(c);
                } catch (const DatabaseError& e) {
                    laterStatementError = e.what();
                    throw;
                }
            };
            std::string error;
            try {
                if (path.shared) {
                    db.transaction(work);
                } else {
                    db.run([&](Db& c) { c.transaction(work); });
                }
            } catch (const SqliteError& e) {
                EXPECT_EQ(e.code(), SQLITE_FULL);
                error = e.what();
            }
            test::spinFor(20);
            EXPECT_EQ(committedIds(db.path()), tc.committed);
            if (tc.fails) {
                EXPECT_EQ(error, "database or disk is full");
                EXPECT_EQ(told, 0);
            } else {
                EXPECT_EQ(error, "");
                EXPECT_EQ(told, 1);
            }
            EXPECT_EQ(laterStatementError,
                      tc.laterStatementFails ? "database or disk is full" : "");
            // The connection is out of the transaction and works again.
            db.run([](Db& c) { c.execute("PRAGMA max_page_count = 1000000"); });
            db.transaction([](Db& c) { addProduct(c, "Z"); });
            EXPECT_NE(committedIds(db.path()).find('Z'), std::string::npos);
        }
    }
}

QCoro::Task<void> closeAndNote(AppDatabase* db, const int* closedSignals, int* seenWhenDone,
                               bool* done) {
    co_await db->close();
    *seenWhenDone = *closedSignals;
    *done = true;
}

// A database destroyed without close() answers every caller before its destructor returns,
// without the event loop turning: those whose work ran (or was running) with its real outcome,
// the others with "Database is closed", and a close under way completes.
TEST(AppDatabase, DestroyedWithoutCloseAnswersEveryCaller) {
    for (const bool closeUnderWay : {false, true}) {
        SCOPED_TRACE(closeUnderWay ? "a close under way" : "no close");
        test::TempDir dir;
        const std::string path = dir.file("kelmor_pos.db");
        auto db = std::make_unique<AppDatabase>([path] { return path; }, SchemaHooks{});
        int closedSignals = 0;
        QObject::connect(db.get(), &AppDatabase::closed, [&] { ++closedSignals; });

        WorkerGate gate;
        std::vector<Answer> answers(4);
        std::vector<QCoro::Task<void>> callers;
        auto ranBefore = [](Db& c) {
            c.execute("CREATE TABLE products (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
            addProduct(c, "Q");
            return std::string("Q");
        };
        auto running = [&gate](Db& c) {
            addProduct(c, "R");
            gate.hold(c);
            return std::string("R");
        };
        callers.push_back(await(db->run(ranBefore), &path, &answers[0]));
        callers.push_back(await(db->transaction(running), &path, &answers[1]));
        callers.push_back(await(db->transaction(write("T")), &path, &answers[2]));
        callers.push_back(await(db->run(write("U")), &path, &answers[3]));
        int closedWhenCloseDone = -1;
        bool closeDone = false;
        std::optional<QCoro::Task<void>> closing;
        if (closeUnderWay)
            closing.emplace(
                closeAndNote(db.get(), &closedSignals, &closedWhenCloseDone, &closeDone));

        // The first closure has finished and its answer waits for the event loop, which does
        // not turn before the destructor returns.
        gate.waitUntilEntered();
        gate.openAfter(std::chrono::milliseconds(200));
        db.reset();

        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Q", ""}, {"R", ""}, {"", "Database is closed"}, {"", "Database is closed"}};
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(answers[i].done);
            EXPECT_EQ(answers[i].value, expected[i].first);
            EXPECT_EQ(answers[i].error, expected[i].second);
        }
        EXPECT_EQ(committedIds(path), "Q,R");
        EXPECT_EQ(closedSignals, 1);
        if (closeUnderWay) {
            EXPECT_TRUE(closeDone);
            EXPECT_EQ(closedWhenCloseDone, 1);
        }
    }
}

// A close called while another is under way completes with it, once the connection has ended.
TEST(AppDatabase, SecondCloseWaitsForTheFirst) {
    test::TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    AppDatabase db([path] { return path; }, SchemaHooks{});
    int closedSignals = 0;
    QObject::connect(&db, &AppDatabase::closed, [&] { ++closedSignals; });
    WorkerGate gate;
    auto held = db.run(gate.closure());
    int seenByFirst = -1;
    int seenBySecond = -1;
    bool firstDone = false;
    bool secondDone = false;
    auto first = closeAndNote(&db, &closedSignals, &seenByFirst, &firstDone);
    auto second = closeAndNote(&db, &closedSignals, &seenBySecond, &secondDone);
    test::spinFor(50);
    EXPECT_FALSE(firstDone);
    EXPECT_FALSE(secondDone) << "the second close returned before the connection ended";
    gate.open();
    ASSERT_TRUE(test::spinUntil([&] { return firstDone && secondDone; }));
    EXPECT_EQ(seenByFirst, 1);
    EXPECT_EQ(seenBySecond, 1);
    EXPECT_EQ(closedSignals, 1);
    EXPECT_TRUE(db.isClosed());
}

// The product ids as the closure's connection sees them.
std::string visibleIds(Db& c) {
    std::string ids;
    Statement st = c.query("SELECT id FROM products ORDER BY id");
    while (st.step()) {
        if (!ids.empty()) ids += ",";
        ids += st.textAt(0);
    }
    return ids;
}

SchemaHooks productsSchema(std::chrono::milliseconds creationTime = {}) {
    return {.create = [creationTime](Db& c) {
        std::this_thread::sleep_for(creationTime);
        c.executeScript(kSchema);
        addProduct(c, "0");
    }};
}

// The reader's first read, asked before anything ran on the worker, waits for the worker to
// create the schema; every later read sees each write answered just before it; a write on the
// reader fails and leaves nothing.
TEST(AppDatabase, ReadsSeeEveryWriteAnsweredBeforeThem) {
    test::TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    AppDatabase db([path] { return path; }, productsSchema(std::chrono::milliseconds(100)));
    auto read = [](Db& c) {
        Statement version = c.query("PRAGMA user_version");
        version.step();
        return std::to_string(version.int64At(0)) + ":" + visibleIds(c);
    };
    EXPECT_EQ(test::runTask(db.read(read)), std::to_string(kSchemaVersion) + ":0");

    for (int n = 1; n <= 20; ++n) {
        SCOPED_TRACE(n);
        const std::string id = std::to_string(n);
        // Alone on the worker and in a shared commit.
        if (n % 2 == 0) {
            test::runTask(db.run(write(id)));
        } else {
            test::runTask(db.transaction(write(id)));
        }
        const std::string seen = test::runTask(db.read(visibleIds));
        EXPECT_NE(("," + seen + ",").find("," + id + ","), std::string::npos) << seen;
        EXPECT_EQ(seen, committedIds(path));
    }

    auto writeOnReader = [](Db& c) { addProduct(c, "X"); };
    try {
        test::runTask(db.read(writeOnReader));
        ADD_FAILURE() << "a write on the reader succeeded";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.code(), SQLITE_READONLY);
    }
    EXPECT_EQ(committedIds(path).find('X'), std::string::npos);
    test::runTask(db.close());
}

// A close lets the read under way finish and answers the reads not started yet, and those
// asked after it, with "Database is closed"; the worker's queue still runs.
TEST(AppDatabase, CloseAnswersTheReadsNotStartedWithDatabaseIsClosed) {
    test::TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    AppDatabase db([path] { return path; }, productsSchema());
    int closedSignals = 0;
    QObject::connect(&db, &AppDatabase::closed, [&] { ++closedSignals; });
    test::runTask(db.transaction(write("A")));

    WorkerGate gate;
    // It reads one snapshot: what commits while it is held does not show.
    auto held = [&gate](Db& c) {
        const std::string before = visibleIds(c);
        gate.hold(c);
        return before + "|" + visibleIds(c);
    };
    std::vector<Answer> answers(4);
    std::vector<QCoro::Task<void>> callers;
    callers.push_back(await(db.read(held), &path, &answers[0]));
    gate.waitUntilEntered();
    callers.push_back(await(db.read(visibleIds), &path, &answers[1]));
    callers.push_back(await(db.transaction(write("B")), &path, &answers[2]));
    int closedWhenCloseDone = -1;
    bool closeDone = false;
    auto closing = closeAndNote(&db, &closedSignals, &closedWhenCloseDone, &closeDone);
    callers.push_back(await(db.read(visibleIds), &path, &answers[3]));
    EXPECT_TRUE(answers[3].done) << "a read asked after close waited";

    gate.open();
    ASSERT_TRUE(test::spinUntil([&] {
        return closeDone &&
               std::all_of(answers.begin(), answers.end(), [](const Answer& a) { return a.done; });
    }));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"0,A|0,A", ""}, {"", "Database is closed"}, {"B", ""}, {"", "Database is closed"}};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].value, expected[i].first);
        EXPECT_EQ(answers[i].error, expected[i].second);
    }
    EXPECT_EQ(committedIds(path), "0,A,B");
    EXPECT_EQ(closedWhenCloseDone, 1);
    EXPECT_TRUE(db.isClosed());
}

// A database destroyed without close() answers every read before its destructor returns,
// also when the reader still waits for the worker to open the file, which it never will.
TEST(AppDatabase, DestroyedWithoutCloseAnswersEveryRead) {
    for (const bool writerHeld : {false, true}) {
        SCOPED_TRACE(writerHeld ? "the reader waits for the file to open" : "a read running");
        test::TempDir dir;
        const std::string path = dir.file("kelmor_pos.db");
        auto db = std::make_unique<AppDatabase>([path] { return path; }, productsSchema());
        int closedSignals = 0;
        QObject::connect(db.get(), &AppDatabase::closed, [&] { ++closedSignals; });

        WorkerGate gate;
        std::optional<QCoro::Task<void>> holding;
        if (writerHeld) {
            holding.emplace(db->run(gate.closure()));
        } else {
            test::runTask(db->transaction(write("A")));
        }
        auto held = [&gate](Db& c) {
            const std::string seen = visibleIds(c);
            gate.hold(c);
            return seen;
        };
        std::vector<Answer> answers(2);
        std::vector<QCoro::Task<void>> callers;
        callers.push_back(await(db->read(held), &path, &answers[0]));
        gate.waitUntilEntered();
        callers.push_back(await(db->read(visibleIds), &path, &answers[1]));
        gate.openAfter(std::chrono::milliseconds(200));
        db.reset();

        const std::vector<std::pair<std::string, std::string>> expected = {
            {writerHeld ? "" : "0,A", writerHeld ? "Database is closed" : ""},
            {"", "Database is closed"}};
        for (std::size_t i = 0; i < answers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(answers[i].done);
            EXPECT_EQ(answers[i].value, expected[i].first);
            EXPECT_EQ(answers[i].error, expected[i].second);
        }
        EXPECT_EQ(closedSignals, 1);
    }
}

}  // namespace
}  // namespace kelmor::db
