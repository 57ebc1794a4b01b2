// The dialog that binds catalogue products to one group (a printer group of kind items, or a
// KDS group): one block per category with a three-state box, one box per product. Every tick
// is written at once; there is no save button.
#pragma once

#include "core/models/category.h"
#include "core/models/product.h"

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace kelmor {

class ServerLocalizations;

namespace ui {

// The catalogue as the screens follow it: each watch calls back now and after every change,
// on the event loop, until the context object is destroyed.
struct CatalogWatch {
    std::function<void(const QObject*, std::function<void(std::vector<Product>)>)> products;
    std::function<void(const QObject*, std::function<void(std::vector<Category>)>)> categories;
};

// The bindings of one group: which products it has, and one write per product.
struct ProductBindingStore {
    std::function<QCoro::Task<std::vector<std::string>>()> boundProductIds;
    // Binds the pair; a pair already bound stays as it is.
    std::function<QCoro::Task<void>(std::string productId)> bind;
    std::function<QCoro::Task<void>(std::string productId)> unbind;
};

// Sort key of a category without a sort order, and of products whose category is gone.
inline constexpr std::int64_t kUnsortedCategoryKey = 1073741824;

// Products grouped by category: categories by their sort order (those without one, and ids no
// category has, last), products in catalogue order inside each.
struct CategoryBlock {
    std::string categoryId;
    QString title;  // "—" when no category has the id
    std::vector<Product> products;
};
std::vector<CategoryBlock> categoryBlocks(const std::vector<Product>& products,
                                          const std::vector<Category>& categories);

class ProductBindingDialog : public QDialog {
    Q_OBJECT
public:
    ProductBindingDialog(const QString& groupName, ProductBindingStore store, CatalogWatch catalog,
                         std::function<const ServerLocalizations&()> texts,
                         QWidget* parent = nullptr);

    const std::set<std::string>& bound() const { return bound_; }
    bool loaded() const { return loaded_; }
    QLabel* countLabel() const { return count_; }
    // The block of a category id (its header box), none when not shown.
    QCheckBox* categoryBox(const std::string& categoryId) const;
    QLabel* categoryCount(const std::string& categoryId) const;
    QCheckBox* productBox(const std::string& productId) const;

    QCoro::Task<void> toggle(std::string productId, bool value);
    QCoro::Task<void> toggleCategory(std::vector<std::string> productIds, bool value);

private:
    QCoro::Task<void> loadBound();
    // After a failed write: the notice, and what is stored shown again.
    QCoro::Task<void> writeFailed(std::string error);
    void rebuild();
    void refreshStates();

    ProductBindingStore store_;
    std::function<const ServerLocalizations&()> texts_;
    QString groupName_;
    std::set<std::string> bound_;
    bool loaded_ = false;
    std::optional<std::vector<Product>> products_;
    std::vector<Category> categories_;
    std::vector<CategoryBlock> blocks_;
    QLabel* title_;
    QLabel* count_;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
};

}  // namespace ui
}  // namespace kelmor
