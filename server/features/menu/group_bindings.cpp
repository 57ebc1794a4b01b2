/*
 * Reads and changes which products belong to a printer group or a kitchen display group, and
 * passes on watches over the product and category lists. The kind given at construction picks the
 * binding table for each call, so one class serves both kinds.
 */
#include "server/features/menu/group_bindings.h"

#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/database/app_database.h"

namespace kelmor {

namespace {

// Runs `use` with the binding table of the kind.
template <typename Use> auto withBindingsOf(GroupKind kind, db::Db& c, Use use) {
    // The two tables have different DAO types, so `use` must accept either, as the generic lambdas
    // below do. Both calls must also return the same type, because the return type is deduced from
    // them.
    if (kind == GroupKind::printer) return use(db::ProductPrinterGroupsDao{}, c);
    return use(db::ProductKdsGroupsDao{}, c);
}

}  // namespace

GroupBindings::GroupBindings(std::shared_ptr<db::AppDatabase> database, GroupKind kind)
    : database_(std::move(database)), kind_(kind) {}

QCoro::Task<std::vector<std::string>> GroupBindings::productIds(std::string groupId) const {
    auto read = [kind = kind_, groupId = std::move(groupId)](db::Db& c) {
        return withBindingsOf(kind, c, [&](const auto& dao, db::Db& d) {
            return dao.productIdsForGroup(d, groupId);
        });
    };
    QCoro::Task<std::vector<std::string>> reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

// The DAO takes the product id first, the reverse of this method. Both are strings, so swapping
// them would still compile and bind the wrong way round.
QCoro::Task<void> GroupBindings::bind(std::string groupId, std::string productId) const {
    auto write = [kind = kind_, groupId = std::move(groupId),
                  productId = std::move(productId)](db::Db& c) {
        withBindingsOf(kind, c,
                       [&](const auto& dao, db::Db& d) { dao.addBinding(d, productId, groupId); });
    };
    QCoro::Task<void> writing = database_->transaction(std::move(write));
    co_await std::move(writing);
}

QCoro::Task<void> GroupBindings::unbind(std::string groupId, std::string productId) const {
    // The closure gets the kind and both ids by value, so it does not refer back to this object.
    auto write = [kind = kind_, groupId = std::move(groupId),
                  productId = std::move(productId)](db::Db& c) {
        withBindingsOf(
            kind, c, [&](const auto& dao, db::Db& d) { dao.removeBinding(d, productId, groupId); });
    };
    QCoro::Task<void> writing = database_->transaction(std::move(write));
    co_await std::move(writing);
}

// Only a plain reference to the database is passed on, and the shared pointer here ends with the
// call. The caller has to keep the database alive while the watch is in use.
void watchCatalogProducts(std::shared_ptr<db::AppDatabase> database, const QObject* context,
                          std::function<void(std::vector<Product>)> onList) {
    db::ProductsDao{}.watchAll(*database, context, std::move(onList));
}

void watchCatalogCategories(std::shared_ptr<db::AppDatabase> database, const QObject* context,
                            std::function<void(std::vector<Category>)> onList) {
    db::CategoriesDao{}.watchAll(*database, context, std::move(onList));
}

}  // namespace kelmor
