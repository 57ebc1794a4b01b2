// Checkpoints on their own thread: under steady writes the log stays bounded and starts again,
// nothing written is lost, a thread that cannot open the file leaves the writer to checkpoint
// by itself, and SQLite's own checkpoint comes back when the thread ends. The log's length is
// read from the size of its file, which only grows: the longest it has been.
#include "local_db/src/database/wal_checkpointer.h"

#include "local_db/src/database/app_database.h"
#include "local_db/src/sqlite/db.h"
#include "tests/support/event_loop.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kelmor::db {
namespace {

constexpr int kPageSize = 4096;
constexpr int kFrameSize = kPageSize + 24;
constexpr int kRowsPerCommit = 4;
// A commit writes one page per row (the body is most of a page), plus the table's own pages.
constexpr int kMaxFramesPerCommit = kRowsPerCommit * 2 + 4;

std::uintmax_t fileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The most frames the log has held.
long longestLog(const std::string& path) {
    const std::uintmax_t size = fileSize(path + "-wal");
    return size <= 32 ? 0 : static_cast<long>((size - 32) / kFrameSize);
}

class WalFile {
public:
    WalFile() : db_(Db::open(path())) {
        // The busy timeout as the application's connection has it: a connection that reads the
        // log's index while a commit changes it takes the write lock for a moment to read it
        // again, and a writer without a timeout then fails at once with "database is locked".
        db_->executeScript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                           "PRAGMA busy_timeout = 5000;"
                           "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL);");
    }

    std::string path() const { return dir_.file("wal.db"); }
    Db& db() { return *db_; }

    void writeCommits(int commits) {
        const std::string body(3000, 'x');
        for (int i = 0; i < commits; ++i) {
            db_->transaction([&](Db& c) {
                for (int row = 0; row < kRowsPerCommit; ++row)
                    c.execute("INSERT INTO rows (id, body) VALUES (?, ?)", next_++, body);
            });
        }
    }

    // Read by a connection of its own, once the writer has closed: what reached the file.
    void expectEveryRowKept() {
        db_.reset();
        auto reader = Db::open(path());
        Statement count = reader->query("SELECT count(*), min(id), max(id) FROM rows");
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.int64At(0), next_ - 1);
        EXPECT_EQ(count.int64At(1), 1);
        EXPECT_EQ(count.int64At(2), next_ - 1);
        Statement check = reader->query("PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.textAt(0), "ok");
    }

private:
    test::TempDir dir_;
    std::unique_ptr<Db> db_;
    long next_ = 1;
};

constexpr WalCheckpointer::Limits kSmall{.threshold = 64, .restartAt = 256};

TEST(WalCheckpointer, SteadyWritesKeepTheLogBoundedAndLoseNothing) {
    WalFile file;
    {
        WalCheckpointer checkpointer(file.db().handle(), file.path(), kSmall);
        file.writeCommits(600);  // several times the longest log allowed
        EXPECT_GT(checkpointer.threadCheckpoints() + checkpointer.writerCheckpoints(), 0u);
    }
    EXPECT_LE(longestLog(file.path()), kSmall.restartAt + kMaxFramesPerCommit);
    file.expectEveryRowKept();
}

// Between two busy spells the thread copies the whole log, so the next spell starts the log
// again from its beginning without the writer copying anything.
TEST(WalCheckpointer, TheThreadAloneStartsTheLogAgainBetweenBusySpells) {
    constexpr int kSpells = 5;
    constexpr int kCommitsPerSpell = 100;
    WalFile file;
    {
        WalCheckpointer checkpointer(file.db().handle(), file.path(),
                                     {.threshold = 64, .restartAt = 1 << 30});
        for (int spell = 0; spell < kSpells; ++spell) {
            file.writeCommits(kCommitsPerSpell);
            // The last commit asked for a copy: wait until the thread has made it.
            for (int i = 0; i < 10000 && checkpointer.copying(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_FALSE(checkpointer.copying());
        }
        EXPECT_EQ(checkpointer.writerCheckpoints(), 0u);
    }
    // One spell's pages, not five.
    EXPECT_LE(longestLog(file.path()), kCommitsPerSpell * kMaxFramesPerCommit);
    file.expectEveryRowKept();
}

TEST(WalCheckpointer, WithoutItsThreadTheWriterCheckpointsByItself) {
    WalFile file;
    const std::string missing = file.path() + "-gone/none.db";
    {
        WalCheckpointer checkpointer(file.db().handle(), missing, kSmall);
        file.writeCommits(300);
        EXPECT_EQ(checkpointer.threadCheckpoints(), 0u);
        EXPECT_GT(checkpointer.writerCheckpoints(), 0u);
    }
    // As SQLite's own checkpoint would: never much past the threshold.
    EXPECT_LE(longestLog(file.path()), kSmall.threshold + kMaxFramesPerCommit);
    EXPECT_FALSE(std::filesystem::exists(missing));  // the thread never creates a file
    file.expectEveryRowKept();
}

TEST(WalCheckpointer, SqliteCheckpointsAgainOnceItEnds) {
    WalFile file;
    {
        WalCheckpointer checkpointer(file.db().handle(), file.path(), kSmall);
        file.writeCommits(10);
    }
    file.writeCommits(400);  // about three times SQLite's own threshold of 1000 pages
    EXPECT_LE(longestLog(file.path()), 1000 + kMaxFramesPerCommit);
    file.expectEveryRowKept();
}

// The thread ends with the database and closes its connection too, so that the last close
// copies the log back and removes it, as it did before the thread existed.
TEST(WalCheckpointer, ClosingTheDatabaseLeavesNoLog) {
    for (const bool closeFirst : {true, false}) {
        SCOPED_TRACE(closeFirst ? "closed" : "destroyed without close");
        test::TempDir dir;
        const std::string path = dir.file("app.db");
        {
            auto db = std::make_unique<AppDatabase>([path] { return path; }, SchemaHooks{});
            for (int i = 0; i < 50; ++i) {
                test::runTask(db->transaction([i](Db& c) {
                    if (i == 0) c.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT)");
                    c.execute("INSERT INTO rows (id, body) VALUES (?, ?)", i,
                              std::string(3000, 'y'));
                }));
            }
            EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
            if (closeFirst) test::runTask(db->close());
        }
        EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    }
}

// A run killed with a long log leaves it behind; recovering it makes its copy start again from
// its first frame, so runs that end before the copy catches up would pile their logs up. The
// next run copies it back and empties it before its first write.
TEST(WalCheckpointer, ALogLeftByAKilledRunIsCopiedBackAtStart) {
    constexpr int kRows = 400;
    test::TempDir dir;
    const std::string path = dir.file("app.db");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Killed, in effect: it never closes, so nothing copies the log back.
        sqlite3* killed = nullptr;
        sqlite3_open(path.c_str(), &killed);
        sqlite3_exec(killed,
                     "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                     "CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT);",
                     nullptr, nullptr, nullptr);
        for (int i = 1; i <= kRows; ++i) {
            const std::string insert = "INSERT INTO rows (id, body) VALUES (" + std::to_string(i) +
                                       ", printf('%.3000c', 'z'));";
            if (sqlite3_exec(killed, insert.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GE(longestLog(path), kRows);

    AppDatabase db([path] { return path; }, SchemaHooks{});
    test::runTask(db.transaction([](Db& c) {
        c.execute("INSERT INTO rows (id, body) VALUES (?, ?)", kRows + 1, std::string("after"));
    }));
    // Emptied at start, then one commit's frames.
    EXPECT_LE(longestLog(path), kMaxFramesPerCommit);
    const auto counted = test::runTask(db.read([](Db& c) {
        Statement st = c.query("SELECT count(*), max(id) FROM rows");
        st.step();
        return std::pair{st.int64At(0), st.int64At(1)};
    }));
    EXPECT_EQ(counted, std::pair(std::int64_t{kRows + 1}, std::int64_t{kRows + 1}));
    test::runTask(db.close());
}

}  // namespace
}  // namespace kelmor::db
