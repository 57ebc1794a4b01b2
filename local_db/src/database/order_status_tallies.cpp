#include "local_db/src/database/order_status_tallies.h"

#include "local_db/src/database/schema_upgrade.h"
#include "local_db/src/sqlite/db.h"

#include <array>
#include <span>
#include <string>

namespace kelmor::db {

namespace {

// Every object the tallies need; when any is missing (a file from before them, or one whose
// orders table was made again, which takes its triggers with it) all are made afresh.
constexpr std::array<std::string_view, 6> kTallyObjects = {
    "order_status_tallies",
    "order_status_tally_replaced",
    "order_status_tallies_before_insert",
    "order_status_tallies_insert",
    "order_status_tallies_delete",
    "order_status_tallies_update",
};

// Triggers in the file keep the tallies through the writes of any connection, this build's or
// not. A REPLACE removes the row it replaces without firing delete triggers unless the
// connection turned recursive triggers on, so the row about to be replaced is noted before the
// insert and taken off after it; its delete trigger, when it fires, takes it off instead. A
// note left by an insert that did not happen (ignored, or turned into an update) is dropped by
// the next insert or delete of that order before it could count.
constexpr std::string_view kTallies = R"(DROP TRIGGER IF EXISTS order_status_tallies_before_insert;
DROP TRIGGER IF EXISTS order_status_tallies_insert;
DROP TRIGGER IF EXISTS order_status_tallies_delete;
DROP TRIGGER IF EXISTS order_status_tallies_update;
DROP TABLE IF EXISTS order_status_tallies;
DROP TABLE IF EXISTS order_status_tally_replaced;
CREATE TABLE order_status_tallies (
  status TEXT NOT NULL PRIMARY KEY,
  live INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE order_status_tally_replaced (
  order_id TEXT NOT NULL PRIMARY KEY,
  status TEXT NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER order_status_tallies_before_insert BEFORE INSERT ON orders BEGIN
  DELETE FROM order_status_tally_replaced WHERE order_id = NEW.id;
  INSERT INTO order_status_tally_replaced (order_id, status)
    SELECT id, status FROM orders WHERE id = NEW.id AND deleted = 0;
END;
CREATE TRIGGER order_status_tallies_insert AFTER INSERT ON orders BEGIN
  UPDATE order_status_tallies SET live = live - 1
    WHERE status = (SELECT status FROM order_status_tally_replaced WHERE order_id = NEW.id);
  DELETE FROM order_status_tally_replaced WHERE order_id = NEW.id;
  INSERT INTO order_status_tallies (status, live) SELECT NEW.status, 1 WHERE NEW.deleted = 0
    ON CONFLICT (status) DO UPDATE SET live = live + 1;
END;
CREATE TRIGGER order_status_tallies_delete AFTER DELETE ON orders BEGIN
  UPDATE order_status_tallies SET live = live - 1 WHERE OLD.deleted = 0 AND status = OLD.status;
  DELETE FROM order_status_tally_replaced WHERE order_id = OLD.id;
END;
CREATE TRIGGER order_status_tallies_update AFTER UPDATE OF status, deleted ON orders
WHEN OLD.status IS NOT NEW.status OR OLD.deleted IS NOT NEW.deleted BEGIN
  UPDATE order_status_tallies SET live = live - 1 WHERE OLD.deleted = 0 AND status = OLD.status;
  INSERT INTO order_status_tallies (status, live) SELECT NEW.status, 1 WHERE NEW.deleted = 0
    ON CONFLICT (status) DO UPDATE SET live = live + 1;
END;
)";

// The one number `head` + " IN (?, …)" gives with the values bound.
std::int64_t numberWhereIn(Db& db, std::string head, std::span<const std::string_view> values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        head += i == 0 ? "?" : ", ?";
    head += ")";
    Statement st = db.prepare(head);
    int index = 1;
    for (std::string_view value : values)
        st.bind(index++, value);
    st.step();
    return st.int64At(0);
}

bool talliesKept(Db& db) {
    return numberWhereIn(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (", kTallyObjects) ==
           static_cast<std::int64_t>(kTallyObjects.size());
}

}  // namespace

void keepOrderStatusTallies(Db& db) {
    if (!tableExists(db, "orders") || talliesKept(db)) return;
    // The triggers and the count in one transaction: a write of another connection cannot fall
    // between them, and a stop part-way leaves no tallies, so the next opening counts again.
    db.transaction([](Db& c) {
        c.executeScript(kTallies);
        c.execute("INSERT INTO order_status_tallies (status, live) SELECT status, COUNT(*) "
                  "FROM orders WHERE deleted = 0 GROUP BY status");
    });
}

std::optional<std::int64_t> talliedLiveOrders(Db& db,
                                              const std::vector<std::string_view>& statuses) {
    if (!tableExists(db, "order_status_tallies")) return std::nullopt;
    return numberWhereIn(
        db, "SELECT COALESCE(SUM(live), 0) FROM order_status_tallies WHERE status IN (", statuses);
}

}  // namespace kelmor::db
