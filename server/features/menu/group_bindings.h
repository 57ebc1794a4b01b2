// Which products a printer group or a KDS group holds, as the window's binding dialog edits
// them, and the catalogue it lists them from. Hold nothing but the database.
#pragma once

#include "core/models/category.h"
#include "core/models/product.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QObject;

namespace kelmor {

namespace db {
class AppDatabase;
}

enum class GroupKind { printer, kds };

class GroupBindings {
public:
    GroupBindings(std::shared_ptr<db::AppDatabase> database, GroupKind kind);

    QCoro::Task<std::vector<std::string>> productIds(std::string groupId) const;
    // Binds the pair; a pair already bound stays as it is.
    QCoro::Task<void> bind(std::string groupId, std::string productId) const;
    // Unbinds the pair; a pair not bound changes nothing.
    QCoro::Task<void> unbind(std::string groupId, std::string productId) const;

private:
    std::shared_ptr<db::AppDatabase> database_;
    GroupKind kind_;
};

// The products and categories that are not deleted, in menu order, now and again after every
// change, until the context dies.
void watchCatalogProducts(std::shared_ptr<db::AppDatabase> database, const QObject* context,
                          std::function<void(std::vector<Product>)> onList);
void watchCatalogCategories(std::shared_ptr<db::AppDatabase> database, const QObject* context,
                            std::function<void(std::vector<Category>)> onList);

}  // namespace kelmor
