// Small helpers the data-access tests share: the ids of a result, a stored row by key, and the
// work a statement does.
#pragma once

#include "local_db/src/sqlite/db.h"
#include "tests/support/temp_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmor::test {

// The ids of records or rows, in result order.
template <class Items> std::vector<std::string> idsOf(const Items& items) {
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back(item.id);
    return ids;
}

// The same, sorted: for results whose order the operation does not promise.
template <class Items> std::vector<std::string> sortedIdsOf(const Items& items) {
    std::vector<std::string> ids = idsOf(items);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Menu rows in a scrambled order (id, name, sort order), and the ids in the menu order they list
// in: sort order first, none counting as 2^30 - 1 (so 2^30 comes after it); then the name byte
// by byte (upper case first); then the id.
struct MenuEntry {
    std::string id;
    std::string name;
    std::optional<std::int64_t> sortOrder;
};
inline const std::vector<MenuEntry> kMenuEntries = {
    {"b2", "B", 2},        {"a-none", "A", std::nullopt},  {"z1", "Z", 1},
    {"a2", "A", 2},        {"after-max", "A", 1073741824}, {"a2-second", "A", 2},
    {"lower", "apple", 2},
};
inline const std::vector<std::string> kMenuOrder = {"z1",    "a2",     "a2-second", "b2",
                                                    "lower", "a-none", "after-max"};

// The stored row of the key; a missing row fails the test's step with an exception.
template <class Table> typename Table::Row storedRow(TempDatabase& db, const std::string& id) {
    return db.run([id](db::Db& c) {
        std::optional<typename Table::Row> row = Table::findByKey(c, id);
        if (!row) throw std::runtime_error("no row " + id + " in " + Table::name());
        return *row;
    });
}

// The virtual machine steps SQLite spends on the connection while the action runs, in hundreds:
// how many rows the statements visit, whatever the speed of the machine. Not for the reader's
// connection, whose progress handler is its own.
inline std::int64_t workOf(db::Db& c, const std::function<void()>& action) {
    std::int64_t hundreds = 0;
    sqlite3_progress_handler(
        c.handle(), 100,
        [](void* counter) {
            ++*static_cast<std::int64_t*>(counter);
            return 0;
        },
        &hundreds);
    try {
        action();
    } catch (...) {
        sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
        throw;
    }
    sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
    return hundreds;
}

}  // namespace kelmor::test
