#include "local_db/src/dao/products_dao.h"

#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/menu_order.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/dao/watch_query.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/products_table.h"

#include <utility>

namespace kelmor::db {

namespace {

// The value set of a product as its record says. deleted and cloud_stock_last_seen are left
// to their defaults.
ProductsCompanion toRow(const Product& p) {
    return ProductsCompanion::insert({
        .id = p.id,
        .deviceId = p.deviceId,
        .name = p.name,
        .categoryId = p.categoryId,
        .price = p.price,
        .isAvailable = p.isAvailable,
        .isPopular = p.isPopular,
        .sortOrder = p.sortOrder,
        .createdAt = p.createdAt,
        .updatedAt = p.updatedAt,
        .syncedAt = p.syncedAt,
        .rawJson = encodeRecord(p),
        .stock = p.stock,
        .trackStock = p.trackStock,
    });
}

// The record from its JSON with the stock columns laid over it: the counter is the branch's,
// whatever the JSON says, and a tracked product with nothing left cannot be sold.
Product overlay(Product product, const ProductRow& row) {
    product.stock = row.stock;
    product.trackStock = row.trackStock;
    if (row.trackStock && row.stock.value_or(0.0) <= 0.0) product.isAvailable = false;
    return product;
}

Product productOf(const ProductRow& row) {
    return overlay(decodeRecord<Product>(row.rawJson), row);
}

// The record as its stored JSON would hold it: the fields a read takes from the stock columns
// go back to the stored JSON's values, unless the caller changed the availability itself.
Product withoutOverlay(const Product& incoming, const ProductRow& stored) {
    Product json;
    try {
        json = decodeRecord<Product>(stored.rawJson);
    } catch (const DecodingError&) {
        return incoming;  // nothing readable to go back to
    }
    const bool readAvailable = overlay(json, stored).isAvailable;
    return incoming.copyWith({
        .isAvailable =
            incoming.isAvailable == readAvailable ? json.isAvailable : incoming.isAvailable,
        .trackStock = json.trackStock,
        .stock = json.stock,
    });
}

std::vector<Product> listAllProducts(Db& db) {
    return selectMapped<ProductsTable>(db, productOf, "WHERE deleted = 0 " KELMOR_MENU_ORDER);
}

}  // namespace

std::optional<Product> ProductsDao::findById(Db& db, std::string_view id) const {
    return findMapped<ProductsTable>(db, productOf, id);
}

bool ProductsDao::isDeleted(Db& db, std::string_view id) const {
    const std::optional<ProductRow> row = ProductsTable::findByKey(db, id);
    return row && row->deleted;
}

std::map<std::string, std::optional<double>>
ProductsDao::trackedStock(Db& db, const std::vector<std::string>& ids) const {
    std::map<std::string, std::optional<double>> out;
    if (ids.empty()) return out;
    // One primary-key lookup per product: an order asks for a handful, and this runs inside
    // every order write, where building an id list and a temporary index for it cost more.
    Statement row = db.prepare("SELECT stock FROM products WHERE id = ? AND track_stock = 1");
    for (const std::string& id : ids) {
        if (out.contains(id)) continue;
        row.reset();
        row.bind(1, id);
        if (!row.step()) continue;
        std::optional<double> stock;
        if (!row.isNull(0)) stock = row.doubleAt(0);
        out.emplace(id, stock);
    }
    return out;
}

std::vector<Product> ProductsDao::listAll(Db& db) const {
    return listAllProducts(db);
}

void ProductsDao::watchAll(AppDatabase& db, const QObject* context,
                           std::function<void(std::vector<Product>)> onResult) const {
    watchQuery(db, {ProductsTable::name()}, context, &listAllProducts, std::move(onResult));
}

void ProductsDao::upsert(Db& db, const Product& product) const {
    db.transaction([&](Db& c) {
        const std::optional<ProductRow> stored = ProductsTable::findByKey(c, product.id);
        if (!stored) {
            ProductsTable::insertOrReplace(c, toRow(product));
            return;
        }
        ProductsCompanion values = toRow(withoutOverlay(product, *stored));
        values.stock = stored->stock;
        values.trackStock = stored->trackStock;
        values.cloudStockLastSeen = stored->cloudStockLastSeen;
        ProductsTable::insertOrReplace(c, values);
    });
}

int ProductsDao::softDeleteMissing(Db& db, const std::vector<std::string>& keep,
                                   const DateTime& at) const {
    ProductsCompanion also;
    also.updatedAt = at;
    return db::softDeleteMissing<ProductsTable>(db, keep, also);
}

void ProductsDao::decrementStock(Db& db, std::string_view id, double amount) const {
    db.execute(
        "UPDATE products SET stock = COALESCE(stock, 0) - ? WHERE id = ? AND track_stock = 1",
        amount, id);
}

void ProductsDao::restoreStock(Db& db, std::string_view id, double amount) const {
    db.execute(
        "UPDATE products SET stock = COALESCE(stock, 0) + ? WHERE id = ? AND track_stock = 1",
        amount, id);
}

std::vector<std::string> ProductsDao::reconcileCloudStock(Db& db,
                                                          const std::vector<Product>& cloud) const {
    return db.transaction([&](Db& c) {
        std::vector<std::string> changed;
        for (const Product& p : cloud) {
            const std::optional<ProductRow> stored = ProductsTable::findByKey(c, p.id);
            ProductsCompanion values = toRow(p);
            if (p.trackStock) {
                const double cloudStock = p.stock.value_or(0.0);
                const bool firstSight = !stored || !stored->stock || !stored->cloudStockLastSeen;
                double next = cloudStock;
                if (!firstSight) {
                    // Only a rise of the cloud's value is news: local sales already lowered the
                    // counter, and a fall in the cloud is those same sales arriving there.
                    const double delta = cloudStock - *stored->cloudStockLastSeen;
                    next = delta > 0 ? *stored->stock + delta : *stored->stock;
                }
                if (!stored || !stored->stock || next != *stored->stock) changed.push_back(p.id);
                values.stock = next;
                values.cloudStockLastSeen = cloudStock;
            } else {
                values.stock = nullptr;
                values.cloudStockLastSeen = nullptr;
            }
            ProductsTable::insertOrReplace(c, values);
        }
        return changed;
    });
}

}  // namespace kelmor::db
