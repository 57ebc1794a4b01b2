// The connection on its own, used directly on the test thread.
#include "local_db/src/sqlite/db.h"

#include "core/utils/thread_checks.h"
#include "local_db/src/sqlite/database_error.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelmor::db {
namespace {

// Gives each test a new file with two empty tables, a and b, opened on the thread that runs the
// test.
class Connection {
public:
    Connection() : db_(Db::open(dir_.file("test.db"))) {
        db_->executeScript("CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT);"
                           "CREATE TABLE b (id INTEGER PRIMARY KEY, v TEXT);");
        // Takes away the changes that creating the tables may have recorded, so a test sees just
        // those of its own work.
        db_->takeCommittedChanges();
    }
    std::string folder() const { return dir_.path(); }
    Db& operator*() { return *db_; }
    Db* operator->() { return db_.get(); }

    int count(const char* table) {
        auto st = db_->query(std::string("SELECT COUNT(*) FROM ") + table);
        // A statement has no row until it is stepped; COUNT gives exactly one row, even for an
        // empty table.
        st.step();
        return static_cast<int>(st.int64At(0));
    }

private:
    test::TempDir dir_;
    std::unique_ptr<Db> db_;
};

// Which tables a piece of work is reported to have changed once it is over.
TEST(Db, CommittedChangesFollowTheTransactions) {
    struct Case {
        const char* name;
        std::function<void(Db&)> work;
        TableSet changed;
    };
    // Throws from inside a transaction, which is how the cases below force a rollback.
    const auto fail = [](Db&) { throw std::runtime_error("refused"); };
    // DELETE without WHERE has its own case because SQLite can then empty a table without visiting
    // its rows, and does not call the update hook. The table is empty here as well, yet it must be
    // reported.
    const std::vector<Case> cases = {
        {"write outside a transaction",
         [](Db& c) { c.execute("INSERT INTO a (v) VALUES ('x')"); },
         {"a"}},
        {"delete without where", [](Db& c) { c.execute("DELETE FROM a"); }, {"a"}},
        {"read only", [](Db& c) { c.query("SELECT * FROM a").step(); }, {}},
        {"committed transaction",
         [](Db& c) {
             c.transaction([](Db& t) {
                 t.execute("INSERT INTO a (v) VALUES ('x')");
                 // No row of b exists, so this update changes nothing, and b is still expected
                 // among the changed tables: the report may name more than what really changed.
                 t.execute("UPDATE b SET v = 'y'");
             });
         },
         {"a", "b"}},
        {"rolled-back transaction",
         [&](Db& c) {
             try {
                 c.transaction([&](Db& t) {
                     t.execute("INSERT INTO a (v) VALUES ('x')");
                     fail(t);
                 });
             } catch (const std::runtime_error&) {
             }
         },
         {}},
        {"savepoint rolled back inside a committed transaction",
         [&](Db& c) {
             // The write to b is undone with the savepoint and must drop out of the report, while
             // the earlier write to a stays in it.
             c.transaction([&](Db& t) {
                 t.execute("INSERT INTO a (v) VALUES ('x')");
                 try {
                     t.transaction([&](Db& inner) {
                         inner.execute("INSERT INTO b (v) VALUES ('y')");
                         fail(inner);
                     });
                 } catch (const std::runtime_error&) {
                 }
             });
         },
         {"a"}},
        {"savepoint released, outer rolled back",
         [&](Db& c) {
             // Releasing the savepoint does not commit its write; it joins the outer transaction
             // and is lost with it, so nothing may be reported.
             try {
                 c.transaction([&](Db& t) {
                     t.transaction(
                         [](Db& inner) { inner.execute("INSERT INTO b (v) VALUES ('y')"); });
                     fail(t);
                 });
             } catch (const std::runtime_error&) {
             }
         },
         {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new connection per case keeps the rows and recorded changes of one case out of the
        // next.
        Connection c;
        tc.work(*c);
        EXPECT_EQ(c->takeCommittedChanges(), tc.changed);
    }
}

TEST(Db, NestedFailureUndoesOnlyTheSavepoint) {
    Connection c;
    // The action's return value passes through transaction(), and an inner failure that is caught
    // does not stop the outer commit.
    const int result = c->transaction([](Db& t) {
        t.execute("INSERT INTO a (id, v) VALUES (1, 'outer')");
        try {
            t.transaction([](Db& inner) {
                inner.execute("INSERT INTO b (id, v) VALUES (1, 'inner')");
                throw std::runtime_error("inner refused");
            });
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "inner refused");
        }
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(c.count("a"), 1);
    EXPECT_EQ(c.count("b"), 0);
    // Both levels must be closed by now; an open transaction would swallow the writes that follow.
    EXPECT_FALSE(c->inTransaction());
}

TEST(Db, SameTextWhileItIsBeingRead) {
    Connection c;
    c->execute("INSERT INTO a (v) VALUES ('x'), ('y')");
    int pairs = 0;
    auto outer = c->query("SELECT id FROM a ORDER BY id");
    while (outer.step()) {
        // With two rows, each outer step runs a full inner loop: 2 x 2 = 4 pairs. If both loops
        // shared one statement, the inner one would use up the outer one's rows.
        auto inner = c->query("SELECT id FROM a ORDER BY id");  // the cached copy is busy
        while (inner.step())
            ++pairs;
    }
    EXPECT_EQ(pairs, 4);
    // Released statements are reset: the text runs again from the start.
    auto again = c->query("SELECT id FROM a ORDER BY id");
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.int64At(0), 1);
}

TEST(Db, ErrorsCarrySQLitesMessage) {
    Connection c;
    try {
        c->execute("SELECT * FROM nope");
        ADD_FAILURE();
    } catch (const SqliteError& e) {
        EXPECT_STREQ(e.what(), "no such table: nope");
        EXPECT_EQ(e.sql(), "SELECT * FROM nope");
    }
    // One prepared statement holds one SQL statement. Text after the first is refused rather than
    // silently dropped.
    EXPECT_THROW(c->prepare("SELECT 1; SELECT 2"), DatabaseError);
    c->execute("INSERT INTO a (id, v) VALUES (1, 'x')");
    try {
        c->execute("INSERT INTO a (id, v) VALUES (?, ?)", 1, "again");
        ADD_FAILURE();
    } catch (const SqliteError& e) {
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: a.id");
        // 19 is SQLITE_CONSTRAINT, the primary result code, not one of the extended codes that
        // tell the kinds of constraint apart.
        EXPECT_EQ(e.code(), 19);
    }
}

TEST(Db, AnAbandonedTransactionIsRolledBack) {
    Connection c;
    // Opened by hand, so no transaction() call is there to end it. Asking for the committed
    // changes finds it still open, rolls it back and reports nothing.
    c->execute("BEGIN");
    c->execute("INSERT INTO a (v) VALUES ('x')");
    EXPECT_EQ(c->takeCommittedChanges(), TableSet{});
    EXPECT_EQ(c.count("a"), 0);
    // A new transaction can begin and commit, so nothing of the abandoned one is left open.
    c->transaction([](Db& t) { t.execute("INSERT INTO a (v) VALUES ('x')"); });
    EXPECT_EQ(c.count("a"), 1);
}

TEST(Db, FailedUndoReportsBothErrors) {
    Connection c;
    c->transaction([](Db& t) {
        try {
            // The name sp2 must match the one the layer gives a savepoint at this depth. With it
            // gone, the undo fails too, and the error has to carry both messages, as the original
            // failure would otherwise be hidden.
            t.transaction([](Db& inner) {
                inner.execute("RELEASE sp2");  // the savepoint ends behind the layer's back
                throw std::runtime_error("inner refused");
            });
            ADD_FAILURE() << "the failure was lost";
        } catch (const RollbackError& e) {
            EXPECT_EQ(e.actionError(), "inner refused");
            EXPECT_NE(e.rollbackError().find("no such savepoint"), std::string::npos)
                << e.rollbackError();
            EXPECT_NE(std::string(e.what()).find("inner refused"), std::string::npos);
        }
        // The outer transaction survives the failed undo and ends normally when this action
        // returns.
        EXPECT_TRUE(t.inTransaction());
    });
    EXPECT_FALSE(c->inTransaction());
}

TEST(Db, OpeningADirectoryFailsNamingThePath) {
    test::TempDir dir;
    try {
        Db::open(dir.path());
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.path()), std::string::npos) << e.what();
    }
}

// The connection belongs to the thread that opened it; a statement prepared on another thread
// is refused in every build (and ends a test run, which checks every thread contract).
TEST(DbDeathTest, AnotherThreadNeverGetsTheConnection) {
    Connection c;
    // The statement is prepared on a second thread and waited for, so the connection outlives its
    // use there.
    auto elsewhere = [&] {
        std::thread other([&] { c->query("SELECT 1"); });
        other.join();
    };
    // With thread checks on, the breach ends the process and needs a death test; with them off, it
    // arrives as an exception.
    if (threadChecksEnabled()) {
        // In this style the child process runs the test again from its start instead of going on
        // from a fork, which suits code that starts threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child that dies made a folder of its own and never gets to remove it.
        EXPECT_DEATH(
            {
                std::filesystem::remove_all(c.folder());
                elsewhere();
            },
            "thread contract broken: Db: the connection is used only on the database worker "
            "thread");
        return;
    }
    // An exception that leaves a thread's function ends the program, so it is caught there and
    // carried over. It is read after join(), when the other thread can no longer write it.
    std::exception_ptr refused;
    std::thread other([&] {
        try {
            c->query("SELECT 1");
        } catch (...) {
            refused = std::current_exception();
        }
    });
    other.join();
    EXPECT_THROW(std::rethrow_exception(refused), ThreadContractViolation);
}

}  // namespace
}  // namespace kelmor::db
