/*
 * Exercises the database object on real files: commit and rollback, queueing off the event-loop
 * thread, opening and refusal, storage faults, change notices, file permissions and schema steps.
 * Work is a callable that receives a Db, and the file is opened by the first such call, not by the
 * constructor. TempDatabase runs the work and hands back its result directly; tests that need
 * their own path, hooks or closing build an AppDatabase and drive its tasks with runTask. Several
 * tests confirm the outcome from outside, through raw SQLite, the sqlite3 shell or the file
 * system.
 */
#include "local_db/src/database/app_database.h"

#include "local_db/src/database/storage_fault.h"
#include "local_db/src/sqlite/database_error.h"
#include "tests/support/event_loop.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_database.h"
#include "tests/support/temp_dir.h"

#include <QObject>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelmor::db {
namespace {

using test::runTask;
using test::TempDatabase;
using test::TempDir;

// The same two columns as in writeFileAtVersion, so insertProduct and countRows work on either
// table.
constexpr const char* kProducts = "CREATE TABLE products (id TEXT PRIMARY KEY, name TEXT NOT NULL)";

// A table name cannot be a bound parameter, so it is joined into the text. COUNT(*) yields exactly
// one row, even for an empty table, so a single step is enough.
int countRows(Db& c, const std::string& table) {
    auto st = c.query("SELECT COUNT(*) FROM " + table);
    st.step();
    return static_cast<int>(st.int64At(0));
}

// The id is the primary key, so inserting the same id twice in one test fails unless the first row
// is gone.
void insertProduct(Db& c, const std::string& id) {
    c.execute("INSERT INTO products (id, name) VALUES (?, ?)", id, "name " + id);
}

// Runs the sqlite3 command-line shell on the file: what another process sees.
std::string sqliteShell(const std::string& path, const std::string& sql) {
    QProcess shell;
    shell.start("sqlite3", {QString::fromStdString(path), QString::fromStdString(sql)});
    // Needs the sqlite3 program on the PATH. A shell that never started also ends here, because
    // waitForFinished returns false for it.
    if (!shell.waitForFinished(10000)) throw std::runtime_error("sqlite3 did not finish");
    return shell.readAllStandardOutput().toStdString();
}

// A file written directly through SQLite, as an older or newer build would have left it.
void writeFileAtVersion(const std::string& path, int version) {
    sqlite3* h = nullptr;
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    // The journal mode is left at SQLite's default, delete, which the refusal test later uses to
    // tell whether the file was touched.
    const std::string sql = "CREATE TABLE products (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
                            "PRAGMA user_version = " +
                            std::to_string(version) + ";";
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
}

std::string pragmaOf(const std::string& path, const std::string& pragma) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, ("PRAGMA " + pragma).c_str(), -1, &st, nullptr);
    std::string value;
    // Without a row the result stays empty, which matches none of the expected values.
    if (sqlite3_step(st) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return value;
}

// Gives the nine permission bits without the file type. A file that cannot be examined gives 0,
// which differs from the 0700 and 0600 the test expects, so a missing file fails the check.
unsigned permissionsOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// An error a data-access method might raise, with a field of its own.
struct OrderRefused : std::runtime_error {
    OrderRefused(const std::string& message, int code) : std::runtime_error(message), code(code) {}
    int code;
};

// The extra field shows whether the exception arrives as the object that was thrown: catching a
// copy cut down to runtime_error, or one rebuilt from its message, would lose the type or the 7.
TEST(AppDatabase, FailedTransactionLeavesNothingAndRethrowsTheSameError) {
    TempDatabase db;
    db.run([](Db& c) { c.execute(kProducts); });
    try {
        db.transaction([](Db& c) {
            insertProduct(c, "A");
            insertProduct(c, "B");
            throw OrderRefused("Order X refused", 7);
        });
        // Reached only if the transaction returned normally, which would mean that the caller took
        // a refused order for a stored one.
        ADD_FAILURE() << "the error was lost";
    } catch (const OrderRefused& e) {
        EXPECT_STREQ(e.what(), "Order X refused");
        EXPECT_EQ(e.code, 7);
    }
    // Both inserts succeeded before the throw, so zero rows means they were undone.
    EXPECT_EQ(db.run([](Db& c) { return countRows(c, "products"); }), 0);
}

TEST(AppDatabase, NestedFailureKeepsTheOuterWritesOnDisk) {
    TempDatabase db;
    db.run([](Db& c) { c.execute(kProducts); });
    db.transaction([](Db& c) {
        insertProduct(c, "A");
        try {
            // The inner failure is caught inside the outer callable, so the outer transaction ends
            // normally and commits A without B.
            c.transaction([](Db& inner) {
                insertProduct(inner, "B");
                throw std::runtime_error("inner refused");
            });
        } catch (const std::runtime_error&) {
        }
    });
    // Another process sees committed data only, so this also proves that the outer transaction has
    // really ended.
    EXPECT_EQ(sqliteShell(db.path(), "SELECT id FROM products ORDER BY id;"), "A\n");
}

// The read queued behind a long transaction waits for its commit and sees its rows; the event
// loop keeps turning meanwhile, and no statement runs on the event-loop thread.
std::mutex g_threadsMutex;
// Filled by whichever thread steps a statement and read by the test thread, hence the mutex around
// each use.
std::set<std::thread::id> g_stepThreads;
// Handed over as a plain function without captures, so what it records has to go into globals.
void recordStepThread() {
    std::lock_guard lock(g_threadsMutex);
    g_stepThreads.insert(std::this_thread::get_id());
}

TEST(AppDatabase, ReadWaitsForTheRunningTransactionWhileTheLoopTurns) {
    TempDatabase db;
    db.run([](Db& c) { c.execute(kProducts); });
    {
        std::lock_guard lock(g_threadsMutex);
        g_stepThreads.clear();
    }
    // Installed after the table was created and the set cleared, so only the steps of the write
    // and the read below are recorded.
    Statement::setStepObserverForTesting(&recordStepThread);

    int ticks = 0;
    QTimer timer;
    timer.setInterval(5);
    // Coarse timers may shift their ticks to save wake-ups; with a 5 ms interval the count below
    // is better served by a precise one.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();

    std::vector<std::string> finished;
    int ticksWhileWriting = -1;
    int seen = -1;
    // The closure has to outlive its coroutine, because a suspended coroutine still reaches its
    // captures through the closure object. That is why writer and reader are named locals and not
    // lambdas called in place.
    auto writer = [&]() -> QCoro::Task<void> {
        auto slowWrite = [](Db& c) {
            insertProduct(c, "A");
            insertProduct(c, "B");
            // Holds the transaction open long enough for about 40 timer ticks, with the read
            // already queued behind it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        co_await db->transaction(slowWrite);
        // Taken as soon as the write resumes, before the read can add ticks of its own.
        ticksWhileWriting = ticks;
        finished.push_back("write");
    };
    auto reader = [&]() -> QCoro::Task<void> {
        auto count = [](Db& c) { return countRows(c, "products"); };
        seen = co_await db->run(count);
        finished.push_back("read");
    };
    // QCoro tasks start running when called, so the write is queued first and the read second;
    // swapping these lines would change what the test proves. Both tasks are kept in variables
    // until the two have finished.
    auto write = writer();
    auto read = reader();
    ASSERT_TRUE(test::spinUntil([&] { return finished.size() == 2; }));
    // The observer is shared by all statements, so it is removed before the set is examined and
    // before other tests run.
    Statement::setStepObserverForTesting(nullptr);

    EXPECT_EQ(finished, (std::vector<std::string>{"write", "read"}));
    // Both rows of the transaction; 0 or 1 would mean that the read ran before or in the middle of
    // it.
    EXPECT_EQ(seen, 2);
    // A loop blocked for the 200 ms would tick once at most (missed ticks are not queued); a
    // heavily loaded machine may skip most of the 40, so two ticks already prove it turned.
    EXPECT_GE(ticksWhileWriting, 2) << "the event loop stalled during the transaction";
    std::lock_guard lock(g_threadsMutex);
    // Without a recorded step the next check would pass for the wrong reason, so this one shows
    // that the observer was called at all.
    EXPECT_FALSE(g_stepThreads.empty());
    EXPECT_EQ(g_stepThreads.count(std::this_thread::get_id()), 0u)
        << "a statement ran on the event-loop thread";
}

// One signal counter serves both databases: the unused one brings it to 1 and the used one to 2,
// although each is closed twice.
TEST(AppDatabase, ClosingWithoutUseCreatesNoFileAndClosedRefusesWork) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    AppDatabase unused([path] { return path; }, SchemaHooks{});
    int closedSignals = 0;
    QObject::connect(&unused, &AppDatabase::closed, [&] { ++closedSignals; });
    runTask(unused.close());
    runTask(unused.close());
    EXPECT_EQ(closedSignals, 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Work after closing must not trigger the opening that a first use would otherwise cause, so
    // the file is looked for once more.
    EXPECT_THROW(runTask(unused.run([](Db&) {})), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(path));

    AppDatabase used([path] { return path; }, SchemaHooks{});
    QObject::connect(&used, &AppDatabase::closed, [&] { ++closedSignals; });
    runTask(used.run([](Db& c) { c.execute(kProducts); }));
    runTask(used.close());
    runTask(used.close());  // does nothing
    EXPECT_EQ(closedSignals, 2);
    try {
        runTask(used.run([](Db& c) { return countRows(c, "products"); }));
        ADD_FAILURE() << "a closed database ran a statement";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "Database is closed");
    }
}

TEST(AppDatabase, FailedOpeningFailsEveryStatementWithTheSameError) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // A directory under the database's name cannot be opened as a file, which makes the opening
    // fail whatever rights the test runs with.
    std::filesystem::create_directory(path);
    AppDatabase db([path] { return path; }, SchemaHooks{});
    std::vector<std::string> errors;
    // The first attempt meets the failure itself; the next two must report the same text instead
    // of a vaguer follow-up error.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            runTask(db.run([](Db& c) { c.execute("SELECT 1"); }));
            ADD_FAILURE() << "a statement ran on a database that did not open";
        } catch (const DatabaseError& e) {
            errors.emplace_back(e.what());
        }
    }
    ASSERT_EQ(errors.size(), 3u);
    // The message has to name the path, so that a log line alone tells which file could not be
    // opened.
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_EQ(errors[2], errors[0]);
    runTask(db.close());
}

// A file that cannot grow (here its page limit, as a full disk would) refuses writes with
// SQLITE_FULL: one episode, told once, ended by the next write that commits.
TEST(AppDatabase, AFullFileIsOneEpisodeUntilAWriteCommitsAgain) {
    TempDatabase db;
    test::LogCapture log("app_database");
    db.run([](Db& c) { c.executeScript("CREATE TABLE filler (x BLOB);"); });
    const std::int64_t pages = db.run([](Db& c) {
        Statement st = c.query("PRAGMA page_count");
        st.step();
        return st.int64At(0);
    });
    // Sets the limit to the present size, so that no page can be added. SQLite keeps this limit
    // per connection and not in the file, so the test relies on the later calls using the same
    // connection.
    db.run([pages](Db& c) { c.execute("PRAGMA max_page_count = " + std::to_string(pages)); });
    const auto fill = [&db] {
        // 100000 bytes exceed even SQLite's largest page of 65536, so the row cannot fit into
        // space left in existing pages and the file has to grow.
        db.transaction([](Db& c) { c.execute("INSERT INTO filler VALUES (zeroblob(100000))"); });
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            fill();
            ADD_FAILURE() << "a write beyond the file's limit was stored";
        } catch (const SqliteError& e) {
            EXPECT_EQ(e.code(), SQLITE_FULL) << e.what();
            // Called inside the handler because std::current_exception gives the error only while
            // it is being handled.
            EXPECT_TRUE(isStorageFull(std::current_exception()));
        }
        EXPECT_EQ(db->storageFault(), std::string(kStorageFull));
    }
    // A read says nothing of whether there is room.
    EXPECT_EQ(db.run([](Db& c) { return countRows(c, "filler"); }), 0);
    EXPECT_EQ(db->storageFault(), std::string(kStorageFull));
    // Three refused writes but one warning: the message belongs to the start of the episode, not
    // to each failure.
    EXPECT_EQ(log.messages(LogLevel::Warning, "The disk is full").size(), 1u);

    db.run([](Db& c) { c.execute("PRAGMA max_page_count = 1000000"); });
    // The same write that failed three times now commits, and that commit is what clears the fault
    // and logs the recovery.
    fill();
    EXPECT_EQ(db->storageFault(), std::nullopt);
    EXPECT_EQ(log.messages(LogLevel::Info, "The disk has room again").size(), 1u);
    // Still 1, so neither the recovery nor the successful write repeated the warning.
    EXPECT_EQ(log.messages(LogLevel::Warning, "The disk is full").size(), 1u);
}

TEST(AppDatabase, AFileThatIsNoDatabaseIsAStorageFault) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    {
        // The inner block closes the stream, so the bytes are on disk before the database opens
        // the file.
        std::ofstream noise(path, std::ios::binary);
        // A fixed pattern keeps the test repeatable. Its first byte is 13 % 251 = 13, not the S
        // with which an SQLite header begins.
        for (int i = 0; i < 65536; ++i)
            noise.put(static_cast<char>((i * 7919 + 13) % 251));
    }
    AppDatabase db([path] { return path; }, SchemaHooks{});
    // No fault is known yet, since nothing has tried to open the file.
    EXPECT_EQ(db.storageFault(), std::nullopt);
    EXPECT_THROW(runTask(db.run([](Db& c) { c.execute("SELECT 1"); })), DatabaseError);
    const std::optional<std::string> fault = db.storageFault();
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("not a database"), std::string::npos) << *fault;
    runTask(db.close());
}

TEST(AppDatabase, WatchersAreToldOnceAfterACommitAndNeverAfterARollback) {
    TempDatabase db;
    db.run([](Db& c) {
        c.execute(kProducts);
        c.execute("CREATE TABLE other (id TEXT PRIMARY KEY)");
    });
    int told = 0;
    // Held by pointer so that the last step can destroy it while the database lives on.
    auto context = std::make_unique<QObject>();
    db->watch({"products"}, context.get(), [&] { ++told; });

    // toldAfter is the running total since the start, not the number of notices in the step. A
    // step that repeats the previous number therefore expects silence, and the steps depend on
    // their order.
    struct Step {
        const char* name;
        std::function<void()> work;
        int toldAfter;
    };
    const std::vector<Step> steps = {
        {"committed transaction with several writes",
         [&] {
             db.transaction([](Db& c) {
                 insertProduct(c, "A");
                 insertProduct(c, "B");
                 c.execute("UPDATE products SET name = 'x' WHERE id = 'A'");
                 // Four writes give one notice. This also leaves the table empty, so the later
                 // DELETE outside a transaction removes no row and is still expected to raise the
                 // total from 1 to 2.
                 c.execute("DELETE FROM products");
             });
         },
         1},
        {"rolled-back transaction",
         [&] {
             try {
                 db.transaction([](Db& c) {
                     insertProduct(c, "C");
                     throw std::runtime_error("refused");
                 });
             } catch (const std::runtime_error&) {
             }
         },
         1},
        {"delete without where outside a transaction",
         [&] { db.run([](Db& c) { c.execute("DELETE FROM products"); }); }, 2},
        {"write to another table",
         [&] { db.run([](Db& c) { c.execute("INSERT INTO other VALUES ('x')"); }); }, 2},
        {"savepoint undone inside a committed transaction",
         [&] {
             // The outer transaction commits a row in other, while the only write to products is
             // undone with its savepoint. The products watcher must hear nothing, so being touched
             // in a committed transaction is not enough.
             db.transaction([](Db& c) {
                 c.execute("INSERT INTO other VALUES ('y')");
                 try {
                     c.transaction([](Db& inner) {
                         insertProduct(inner, "D");
                         throw std::runtime_error("refused");
                     });
                 } catch (const std::runtime_error&) {
                 }
             });
         },
         2},
        {"read only", [&] { db.run([](Db& c) { return countRows(c, "products"); }); }, 2},
        {"watcher gone with its context",
         [&] {
             // The context dies before the insert commits, so the total stays at 2; a callback
             // still registered would raise it to 3.
             context.reset();
             db.run([](Db& c) { insertProduct(c, "E"); });
         },
         2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.work();
        test::spinFor(20);  // a late or repeated notice would arrive here
        EXPECT_EQ(told, step.toldAfter);
    }
}

TEST(AppDatabase, FileAndFolderAreReadableByTheOwnerOnly) {
    struct Case {
        const char* name;
        bool folderExists;
        bool filesExist;
    };
    // The second case starts from modes 0755 and 0644, so the opening has to tighten what it finds
    // and not just create new files with narrow modes.
    for (const Case& tc : {Case{"fresh folder", false, false},
                           Case{"existing folder and files opened wide", true, true}}) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const std::string folder = dir.file("data");
        const std::string path = folder + "/kelmor_pos.db";
        if (tc.folderExists) {
            std::filesystem::create_directory(folder);
            ::chmod(folder.c_str(), 0755);
        }
        if (tc.filesExist) {
            writeFileAtVersion(path, 0);
            ::chmod(path.c_str(), 0644);
        }
        AppDatabase db([path] { return path; }, SchemaHooks{});
        runTask(db.run([](Db& c) {
            // In the second case the table already exists from writeFileAtVersion, and the insert
            // fits either definition.
            c.execute("CREATE TABLE IF NOT EXISTS products (id TEXT PRIMARY KEY, name TEXT)");
            c.execute("INSERT INTO products VALUES ('A', 'a')");
        }));
        EXPECT_EQ(permissionsOf(folder), 0700u);
        EXPECT_EQ(permissionsOf(path), 0600u);
        // Checked while the database is open, because SQLite removes the -wal and -shm files when
        // the last connection closes cleanly. The write above makes sure that there is a log to
        // look at.
        ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
        EXPECT_EQ(permissionsOf(path + "-wal"), 0600u);
        EXPECT_EQ(permissionsOf(path + "-shm"), 0600u);
        runTask(db.close());
    }
}

TEST(AppDatabase, NewerFileIsRefusedAndLeftUnchanged) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    // 40 has to stay above kSchemaVersion; once the schema reaches it, the file no longer counts
    // as newer and this number must be raised.
    writeFileAtVersion(path, 40);
    bool hookRan = false;
    SchemaHooks hooks;
    hooks.create = [&](Db&) { hookRan = true; };
    hooks.upgrade = [&](Db&, int) { hookRan = true; };
    AppDatabase db([path] { return path; }, hooks);
    // The second attempt shows that the refusal lasts and that a retry does not slip past the
    // version check.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            runTask(db.run([](Db& c) { return countRows(c, "products"); }));
            ADD_FAILURE() << "a newer file was opened";
        } catch (const DatabaseError& e) {
            const std::string message = e.what();
            // The message must give both the file's version and the one this build supports.
            EXPECT_NE(message.find("40"), std::string::npos) << message;
            EXPECT_NE(message.find(std::to_string(kSchemaVersion)), std::string::npos) << message;
        }
    }
    runTask(db.close());
    EXPECT_FALSE(hookRan);
    EXPECT_EQ(pragmaOf(path, "user_version"), "40");
    // WAL mode is stored in the file, so delete shows that the refusal came before the journal
    // mode was switched.
    EXPECT_EQ(pragmaOf(path, "journal_mode"), "delete");
}

// What the opening does with each stored version, with and without the schema steps a build
// ships: a version is stamped only by steps that produced it.
TEST(AppDatabase, OpeningRunsTheSchemaStepsThatApply) {
    struct Case {
        const char* name;
        int stored;  // -1: no file
        bool withSteps;
        std::vector<std::string> calls;
        int versionAfter;
    };
    // Without steps the version stays as found, 0 for a new file and 20 for the older one, because
    // stamping it would claim a schema that nobody built. A current file runs no step even though
    // both are supplied.
    const std::vector<Case> cases = {
        {"new file, no creation step", -1, false, {}, 0},
        {"new file", -1, true, {"create"}, kSchemaVersion},
        {"current file", kSchemaVersion, true, {}, kSchemaVersion},
        {"older file", 20, true, {"upgrade 20"}, kSchemaVersion},
        {"older file, no upgrade steps", 20, false, {}, 20},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const std::string path = dir.file("kelmor_pos.db");
        // A stored version of -1 writes nothing, so the opening itself creates the file.
        if (tc.stored >= 0) writeFileAtVersion(path, tc.stored);
        std::vector<std::string> calls;
        SchemaHooks hooks;
        if (tc.withSteps) {
            hooks.create = [&](Db& c) {
                calls.push_back("create");
                c.execute(kProducts);
            };
            // Recording the starting version checks that the hook receives the file's version, 20,
            // and not the target.
            hooks.upgrade = [&](Db&, int from) {
                calls.push_back("upgrade " + std::to_string(from));
            };
        }
        AppDatabase db([path] { return path; }, hooks);
        // Read through the database's own connection, because synchronous, foreign_keys and
        // busy_timeout belong to a connection; a separate one would report its own defaults.
        const auto [version, journal, synchronous, foreignKeys, busyTimeout] =
            runTask(db.run([](Db& c) {
                auto read = [&](const char* pragma) {
                    auto st = c.query(pragma);
                    st.step();
                    return st.textAt(0);
                };
                return std::make_tuple(c.userVersion(), read("PRAGMA journal_mode"),
                                       read("PRAGMA synchronous"), read("PRAGMA foreign_keys"),
                                       read("PRAGMA busy_timeout"));
            }));
        runTask(db.close());
        // Compares the whole list, so an extra, repeated or misplaced step fails as well as a
        // missing one.
        EXPECT_EQ(calls, tc.calls);
        EXPECT_EQ(version, tc.versionAfter);
        EXPECT_EQ(journal, "wal");
        EXPECT_EQ(synchronous, "1");  // NORMAL
        EXPECT_EQ(foreignKeys, "1");
        EXPECT_EQ(busyTimeout, "5000");
    }
}

TEST(AppDatabase, FailingCreationKeepsVersionZero) {
    TempDir dir;
    const std::string path = dir.file("kelmor_pos.db");
    SchemaHooks hooks;
    hooks.create = [](Db& c) {
        c.execute(kProducts);
        // The statement breaks off after the bracket, so creation fails at its second step, after
        // the first has already run.
        c.execute("CREATE TABLE broken (");
    };
    AppDatabase db([path] { return path; }, hooks);
    EXPECT_THROW(runTask(db.run([](Db&) {})), SqliteError);
    // Asked again, the database must still refuse and not go on with a half-built schema.
    EXPECT_THROW(runTask(db.run([](Db&) {})), SqliteError);
    runTask(db.close());
    // Version 0 marks the file as not yet created, so a later start runs the creation step again
    // instead of taking the schema as complete.
    EXPECT_EQ(pragmaOf(path, "user_version"), "0");
}

}  // namespace
}  // namespace kelmor::db
