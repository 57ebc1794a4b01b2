// The branch's catalogue as the terminals read it from the local database: categories,
// products, combos, and a product's variants and modifier groups. A product stored without
// variants has them looked up in the cloud once; a non-empty answer is stored on the product,
// so later requests stay local. The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/models/category.h"
#include "core/models/combo.h"
#include "core/models/product.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class MenuEndpoint;
namespace db {
class AppDatabase;
}

class MenuService {
public:
    // Without the cloud's menu endpoint a variant lookup is refused as unreachable, and
    // everything else still answers from the database.
    MenuService(std::shared_ptr<db::AppDatabase> database, std::shared_ptr<MenuEndpoint> cloud);

    QCoro::Task<std::vector<Category>> categories();
    QCoro::Task<std::vector<Product>> products();
    QCoro::Task<std::vector<Combo>> activeCombos();
    // Refusals: RecordNotFound.
    QCoro::Task<Product> product(std::string productId);
    // The stored variants, or the cloud's. Refusals: RecordNotFound, ServiceUnavailable (code
    // "variants-upstream-unreachable") when the cloud cannot be asked.
    QCoro::Task<std::vector<ProductVariant>> variants(std::string productId);

private:
    QCoro::Task<std::vector<ProductVariant>> fetchVariants(Product product);

    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<MenuEndpoint> cloud_;
};

}  // namespace kelmor
