#include "local_db/src/database/order_status_tallies.h"

#include "local_db/src/database/schema_upgrade.h"
#include "local_db/src/sqlite/db.h"

#include <sqlite3.h>

#include <string>

namespace kelmor::db {

namespace {

constexpr std::string_view kTallies = R"(CREATE TEMP TABLE IF NOT EXISTS order_status_tallies (
  status TEXT NOT NULL PRIMARY KEY,
  live INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TEMP TRIGGER IF NOT EXISTS order_status_tallies_insert AFTER INSERT ON main.orders
WHEN NEW.deleted = 0 BEGIN
  INSERT INTO order_status_tallies (status, live) VALUES (NEW.status, 1)
    ON CONFLICT (status) DO UPDATE SET live = live + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS order_status_tallies_delete AFTER DELETE ON main.orders
WHEN OLD.deleted = 0 BEGIN
  UPDATE order_status_tallies SET live = live - 1 WHERE status = OLD.status;
END;
CREATE TEMP TRIGGER IF NOT EXISTS order_status_tallies_update
AFTER UPDATE OF status, deleted ON main.orders
WHEN OLD.status IS NOT NEW.status OR OLD.deleted IS NOT NEW.deleted BEGIN
  UPDATE order_status_tallies SET live = live - 1 WHERE OLD.deleted = 0 AND status = OLD.status;
  INSERT INTO order_status_tallies (status, live) SELECT NEW.status, 1 WHERE NEW.deleted = 0
    ON CONFLICT (status) DO UPDATE SET live = live + 1;
END;
)";

}  // namespace

void keepOrderStatusTallies(Db& db) {
    if (!tableExists(db, "orders")) return;
    db.execute("PRAGMA recursive_triggers = ON;");
}

std::optional<std::int64_t> talliedLiveOrders(Db& db,
                                              const std::vector<std::string_view>& statuses) {
    // The reader's snapshot would not follow the writer's later writes.
    if (sqlite3_db_readonly(db.handle(), "main") == 1) return std::nullopt;
    bool kept = false;
    {
        Statement st = db.query("SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND "
                                "name = 'order_status_tallies'");
        kept = st.step();
    }
    if (!kept) {
        if (!tableExists(db, "orders")) return std::nullopt;
        // The count and the triggers in one transaction of this connection, the only writer: no
        // write falls between them.
        db.transaction([](Db& c) {
            c.executeScript(kTallies);
            c.execute("INSERT INTO order_status_tallies (status, live) SELECT status, COUNT(*) "
                      "FROM main.orders WHERE deleted = 0 GROUP BY status");
        });
    }
    std::string sql = "SELECT COALESCE(SUM(live), 0) FROM order_status_tallies WHERE status IN (";
    for (std::size_t i = 0; i < statuses.size(); ++i)
        sql += i == 0 ? "?" : ", ?";
    sql += ")";
    Statement st = db.prepare(sql);
    int index = 1;
    for (std::string_view status : statuses)
        st.bind(index++, status);
    st.step();
    return st.int64At(0);
}

}  // namespace kelmor::db
