// The menu products (Product records kept whole as JSON in the products table) and the branch's
// own stock counter of every product that tracks stock: lowered by completed sales, raised by
// restocking returns and by the rise of the cloud's stock value at each catalogue pull. A read
// lays the stock columns over the record: stock and trackStock as the columns hold them, and a
// tracked product with nothing in stock reads as unavailable. Stateless; methods run on the
// database worker with the connection the closure received.
#pragma once

#include "core/models/product.h"
#include "core/utils/date_time.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QObject;

namespace kelmor::db {

class AppDatabase;
class Db;

class ProductsDao {
public:
    // Whatever the deleted flag.
    std::optional<Product> findById(Db& db, std::string_view id) const;
    // Whether the product is stored and marked deleted (upsert would bring it back).
    bool isDeleted(Db& db, std::string_view id) const;
    // The stock counter of each given product that tracks stock (none when the counter is
    // NULL), whatever the deleted flag; untracked and unknown ids are left out. One query and
    // no record decoding: the sale's stock check runs inside every order write.
    std::map<std::string, std::optional<double>>
    trackedStock(Db& db, const std::vector<std::string>& ids) const;
    // Products not deleted, in menu order, unavailable ones included.
    std::vector<Product> listAll(Db& db) const;
    // listAll now and after every committed write to products, on the event loop, until the
    // context object is destroyed or the database closes.
    void watchAll(AppDatabase& db, const QObject* context,
                  std::function<void(std::vector<Product>)> onResult) const;

    // Writes the whole product, deleted = 0. A stored product keeps its stock columns (stock,
    // tracking and the cloud value of the last merge: they belong to the stock operations
    // below), and the record's JSON is stored without what a read laid over it, so that a
    // product read, changed and written back neither stays unavailable after a restock nor
    // makes the next merge forget the local sales. A new product takes stock and tracking from
    // the record.
    void upsert(Db& db, const Product& product) const;
    // Marks deleted, with updated_at = at, every product not deleted whose id is not in keep;
    // returns the rows changed. An empty keep writes nothing and returns 0.
    int softDeleteMissing(Db& db, const std::vector<std::string>& keep, const DateTime& at) const;

    // stock -= amount (NULL counting 0) for a product that tracks stock; no lower bound.
    // Untracked products and unknown ids are left as they are, without error.
    void decrementStock(Db& db, std::string_view id, double amount) const;
    // stock += amount, likewise.
    void restoreStock(Db& db, std::string_view id, double amount) const;

    // Stores a page of products as the cloud sends them and merges the cloud's stock into the
    // local counter: the first sight of a tracked product takes the cloud's value, later merges
    // add only the rise of the cloud's value since the last merge (a fall changes nothing
    // locally); an untracked product loses its counter. Every product is written (deleted = 0).
    // Returns the ids whose local stock changed, in list order. One transaction: a failure
    // writes nothing.
    std::vector<std::string> reconcileCloudStock(Db& db, const std::vector<Product>& cloud) const;
};

}  // namespace kelmor::db
