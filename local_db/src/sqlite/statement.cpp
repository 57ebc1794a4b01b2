/*
 * Runs a prepared statement on behalf of the connection that issued it. Values are bound, step()
 * advances the engine, and the column readers take the current row. The connection is told which
 * tables the statement writes and when it finishes, and failed binds and steps become exceptions
 * there. The entry behind the statement goes back to the connection, or is finalized, when the
 * object is destroyed or overwritten.
 */
#include "local_db/src/sqlite/statement.h"

#include "local_db/src/sqlite/database_error.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/sqlite/prepared_entry_p.h"

#include <sqlite3.h>

#include <atomic>

namespace kelmor::db {

namespace {
std::atomic<Statement::StepObserver> g_stepObserver{nullptr};
}  // namespace

void Statement::setStepObserverForTesting(StepObserver observer) {
    g_stepObserver = observer;
}

Statement::Statement(Db* db, PreparedEntry* entry, bool owned)
    : db_(db), entry_(entry), stmt_(entry->stmt), owned_(owned) {}

// Leaves the source with a null entry, so its destructor releases nothing and the statement has
// one holder.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), entry_(std::exchange(other.entry_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)), owned_(std::exchange(other.owned_, false)),
      executed_(std::exchange(other.executed_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The entry held so far must go first, or it would never be returned or finalized; the
        // self-check keeps this from dropping the very entry being assigned.
        release();
        db_ = std::exchange(other.db_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        owned_ = std::exchange(other.owned_, false);
        executed_ = std::exchange(other.executed_, false);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() noexcept {
    if (!entry_) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
        delete entry_;
    } else {
        db_->releaseEntry(entry_);
    }
    entry_ = nullptr;
    stmt_ = nullptr;
}

void Statement::fail(int rc) const {
    // Copies the text, since the view points into the statement, which unwinding may finalize.
    db_->raise(rc, std::string(sql()));
}

Statement& Statement::bind(int index, std::nullptr_t) {
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT: the text is copied, so the caller's buffer may go away after binding.
    const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, const DateTime& value) {
    return bind(index, value.epochSeconds());
}

Statement& Statement::bind(int index, const SqlParam& value) {
    return std::visit([&](const auto& v) -> Statement& { return bind(index, v); }, value);
}

bool Statement::step() {
    if (auto observer = g_stepObserver.load(std::memory_order_relaxed)) observer();
    // Run alone, it would start a transaction of its own and commit part of the closure's work.
    if (db_->transactionLost()) db_->refuseInLostTransaction(sql());
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        // Three rows mean four calls to step() but one report. It is made at the first row, not at
        // the end, so the writes of a statement abandoned midway are still noted.
        if (!executed_) {
            executed_ = true;
            if (!entry_->writes.empty()) db_->noteWrites(entry_->writes);
        }
        if (rc == SQLITE_DONE) db_->statementFinished();
        return rc == SQLITE_ROW;
    }
    fail(rc);
}

int Statement::execute() {
    while (step()) {
    }
    // Rows are discarded; the count is read before another statement on the connection can replace
    // it.
    return sqlite3_changes(sqlite3_db_handle(stmt_));
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // Lets the next run report its writes again; otherwise a repeat in a later transaction would
    // go unnoticed.
    executed_ = false;
}

int Statement::columnCount() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Statement::columnName(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? std::string_view(name) : std::string_view();
}

int Statement::columnIndex(std::string_view name) const {
    const int n = columnCount();
    for (int i = 0; i < n; ++i) {
        // With duplicate names, as a join can give, the first column wins.
        if (columnName(i) == name) return i;
    }
    return -1;
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64At(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::doubleAt(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::textViewAt(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after the text, so it is the length of the UTF-8 form: a stored 120 gives 3. Zero
    // bytes inside the text are kept.
    const int bytes = sqlite3_column_bytes(stmt_, column);
    return text ? std::string_view(text, static_cast<std::size_t>(bytes)) : std::string_view();
}

std::string Statement::textAt(int column) const {
    return std::string(textViewAt(column));
}

DateTime Statement::dateTimeAt(int column) const {
    // A NULL reads as 0, hence as the epoch; only isNull tells them apart.
    return DateTime::fromEpochSeconds(int64At(column), false);
}

std::string_view Statement::sql() const {
    const char* text = stmt_ ? sqlite3_sql(stmt_) : nullptr;
    return text ? std::string_view(text) : std::string_view();
}

}  // namespace kelmor::db
