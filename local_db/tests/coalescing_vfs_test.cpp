// The log's writes are gathered per commit: another connection on the same file (opened the
// platform's way, as the checkpoint thread opens it) must see every commit the moment it
// returns, whatever its size, and nothing of a transaction that was rolled back.
#include "local_db/src/sqlite/db.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::db {
namespace {

class PlainReader {
public:
    explicit PlainReader(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        sqlite3_busy_timeout(handle_, 5000);
    }
    ~PlainReader() { sqlite3_close_v2(handle_); }

    std::string text(const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle_, sql, -1, &st, nullptr), SQLITE_OK) << sql;
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(st);
        return out;
    }

    void execute(const char* sql) {
        EXPECT_EQ(sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(handle_);
    }

private:
    sqlite3* handle_ = nullptr;
};

struct Files {
    Files() : path(dir.file("log.db")), writer(Db::open(path)) {
        writer->execute("PRAGMA journal_mode = WAL");
        writer->execute("PRAGMA synchronous = NORMAL");
        writer->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    }
    // Rows of `size` bytes, committed together.
    void commitRows(int rows, int size) {
        writer->transaction([&](Db& c) {
            for (int i = 0; i < rows; ++i)
                c.execute(
                    "INSERT INTO t (v) VALUES (?)",
                    std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26)));
        });
    }
    test::TempDir dir;
    std::string path;
    std::unique_ptr<Db> writer;
};

TEST(CoalescingVfs, EveryCommitIsReadableAtOnceByAnotherConnection) {
    struct Case {
        const char* name;
        int rows;
        int size;
    };
    // One page; a commit past the platform's largest single write; one past the most kept
    // in memory, written in pieces before its end.
    const std::vector<Case> cases = {
        {"one small row", 1, 10}, {"forty pages", 40, 3000}, {"three megabytes", 1500, 2000}};
    Files files;
    PlainReader reader(files.path);
    std::int64_t rows = 0;
    std::int64_t bytes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3; ++round) {
            files.commitRows(c.rows, c.size);
            rows += c.rows;
            bytes += static_cast<std::int64_t>(c.rows) * c.size;
            EXPECT_EQ(reader.text("SELECT count(*) || ' ' || sum(length(v)) FROM t"),
                      std::to_string(rows) + " " + std::to_string(bytes));
        }
    }
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

TEST(CoalescingVfs, ARolledBackTransactionLeavesNothingAndTheNextCommitShows) {
    Files files;
    // A small cache makes the large transaction spill pages to the log before it ends.
    files.writer->execute("PRAGMA cache_size = 10");
    PlainReader reader(files.path);
    files.commitRows(5, 100);
    EXPECT_THROW(files.writer->transaction([](Db& c) {
        for (int i = 0; i < 400; ++i)
            c.execute("INSERT INTO t (v) VALUES (?)", std::string(3000, 'x'));
        c.execute("UPDATE t SET v = 'changed' WHERE id <= 5");
        throw std::runtime_error("undone");
    }),
                 std::runtime_error);
    files.commitRows(2, 100);
    EXPECT_EQ(reader.text("SELECT count(*) || ' ' || sum(v = 'changed') FROM t"), "7 0");
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

TEST(CoalescingVfs, TheLogStartsAgainAfterAFullCopyAndStaysReadable) {
    Files files;
    PlainReader reader(files.path);
    for (int round = 1; round <= 4; ++round) {
        files.commitRows(30, 2000);
        // Copies the whole log into the file so that the next commit writes from the start.
        reader.execute("PRAGMA wal_checkpoint(RESTART)");
        files.commitRows(1, 10);
        EXPECT_EQ(reader.text("SELECT count(*) FROM t"), std::to_string(round * 31));
    }
    reader.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    // And the writer reads its own log back after all that.
    auto st = files.writer->query("SELECT count(*) FROM t");
    st.step();
    EXPECT_EQ(st.int64At(0), 124);
}

}  // namespace
}  // namespace kelmor::db
