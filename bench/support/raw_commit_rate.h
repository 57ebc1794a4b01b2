// What SQLite itself commits on this machine, the yardstick of the write benchmarks: one
// BEGIN IMMEDIATE / INSERT of an order-sized row / COMMIT per call on the plain C API, into a
// file with the orders table's columns and indexes and the journal settings the application
// opens its file with. Nothing else runs, so a real write path can be given as a ratio of it
// measured in the same run.
#pragma once

#include "core/utils/date_time.h"
#include "tests/support/temp_dir.h"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace kelmor::bench {

class RawOrdersFile {
public:
    // rowJson: the raw_json of every row, so that the rate is that of rows of the real size.
    RawOrdersFile(const std::string& path, std::string rowJson) : json_(std::move(rowJson)) {
        check(sqlite3_open(path.c_str(), &handle_), "open");
        exec("PRAGMA journal_mode = WAL;"
             "PRAGMA synchronous = NORMAL;"
             "PRAGMA foreign_keys = ON;"
             "PRAGMA busy_timeout = 5000;"
             "CREATE TABLE orders (id TEXT NOT NULL PRIMARY KEY, device_id TEXT NOT NULL,"
             " order_type TEXT NOT NULL, source TEXT NOT NULL DEFAULT 'own',"
             " status TEXT NOT NULL, table_id TEXT, customer_phone TEXT,"
             " cashier_session_id TEXT, total REAL NOT NULL DEFAULT 0,"
             " discount REAL NOT NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 0,"
             " cloud_lsn INTEGER, reconciled_at INTEGER, created_at INTEGER NOT NULL,"
             " updated_at INTEGER NOT NULL, synced_at INTEGER,"
             " deleted INTEGER NOT NULL DEFAULT 0, raw_json TEXT NOT NULL);"
             "CREATE INDEX idx_orders_status ON orders(status);"
             "CREATE INDEX idx_orders_device ON orders(device_id);"
             "CREATE INDEX idx_orders_table ON orders(table_id);"
             "CREATE INDEX idx_orders_synced ON orders(synced_at);"
             "CREATE INDEX idx_orders_updated ON orders(updated_at);"
             "CREATE INDEX idx_orders_session ON orders(cashier_session_id);"
             "CREATE INDEX idx_orders_live_status_created ON orders(status, created_at)"
             " WHERE deleted = 0;"
             "CREATE INDEX idx_orders_created ON orders(created_at);"
             "CREATE INDEX idx_orders_completed_updated ON orders(updated_at, version, id, status,"
             " deleted) WHERE deleted = 0 AND status = 'completed';");
        begin_ = prepare("BEGIN IMMEDIATE");
        commit_ = prepare("COMMIT");
        insert_ = prepare(
            "INSERT INTO orders (id, device_id, order_type, status, table_id, cashier_session_id,"
            " total, version, created_at, updated_at, raw_json)"
            " VALUES (?, 'pos-01', 'dineIn', 'confirmed', ?, 'session-pos-01', 211200.0, 1, ?, ?, "
            "?)");
    }
    ~RawOrdersFile() {
        for (sqlite3_stmt* st : {begin_, commit_, insert_})
            sqlite3_finalize(st);
        sqlite3_close(handle_);
    }
    RawOrdersFile(const RawOrdersFile&) = delete;
    RawOrdersFile& operator=(const RawOrdersFile&) = delete;

    std::size_t rowJsonBytes() const { return json_.size(); }

    void commitOne(long serial) {
        const std::string id = "raw-order-" + std::to_string(serial);
        const std::string table = "t-" + std::to_string(serial % 30 + 1);
        const sqlite3_int64 now = DateTime::now().micros;
        step(begin_, "BEGIN IMMEDIATE");
        sqlite3_bind_text(insert_, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 2, table.c_str(), static_cast<int>(table.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_, 3, now);
        sqlite3_bind_int64(insert_, 4, now);
        sqlite3_bind_text(insert_, 5, json_.c_str(), static_cast<int>(json_.size()), SQLITE_STATIC);
        step(insert_, "INSERT");
        step(commit_, "COMMIT");
    }

private:
    void check(int rc, const char* what) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
            throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(handle_));
        }
    }
    void exec(const char* sql) {
        check(sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr), sql);
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(handle_, sql, -1, &st, nullptr), sql);
        return st;
    }
    void step(sqlite3_stmt* st, const char* what) {
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        check(rc, what);
    }

    sqlite3* handle_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::string json_;
};

// Commits rows for about `seconds` on a fresh file; transactions per second.
inline double rawTransactionsPerSecond(double seconds, const std::string& rowJson) {
    using SteadyClock = std::chrono::steady_clock;
    test::TempDir dir;
    RawOrdersFile file(dir.file("raw.db"), rowJson);
    long done = 0;
    const auto start = SteadyClock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(SteadyClock::now() - start).count();
    };
    while (elapsed() < seconds)
        file.commitOne(done++);
    return static_cast<double>(done) / elapsed();
}

}  // namespace kelmor::bench
