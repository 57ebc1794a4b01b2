// The menu categories: Category records kept whole as JSON in the categories table, written a
// whole cloud pull at a time and soft-deleted when the cloud stops listing them. Stateless;
// methods run on the database worker with the connection the closure received.
#pragma once

#include "core/models/category.h"
#include "core/utils/date_time.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QObject;

namespace kelmor::db {

class AppDatabase;
class Db;

class CategoriesDao {
public:
    // Whatever the deleted flag.
    std::optional<Category> findById(Db& db, std::string_view id) const;
    // Categories not deleted, in menu order, inactive ones included.
    std::vector<Category> listAll(Db& db) const;
    // listAll now and after every committed write to categories, on the event loop, until the
    // context object is destroyed or the database closes.
    void watchAll(AppDatabase& db, const QObject* context,
                  std::function<void(std::vector<Category>)> onResult) const;

    // Writes every category whole (deleted = 0), in list order, all or none; a repeated id
    // keeps the later entry.
    void upsertAll(Db& db, const std::vector<Category>& categories) const;
    // Marks deleted, with updated_at = at, every category not deleted whose id is not in keep;
    // returns the rows changed. An empty keep writes nothing and returns 0.
    int softDeleteMissing(Db& db, const std::vector<std::string>& keep, const DateTime& at) const;
};

}  // namespace kelmor::db
