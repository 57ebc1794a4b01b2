// The cloud's POS menu: products page by page, a product's variants and modifier groups, the
// combos, categories and kitchen stations.
#pragma once

#include "api_client/src/models/category_dto.h"
#include "api_client/src/models/modifier_group_dto.h"
#include "api_client/src/models/page_response.h"
#include "api_client/src/models/pos_combo_dto.h"
#include "api_client/src/models/pos_product_dto.h"
#include "api_client/src/models/product_variant_dto.h"
#include "api_client/src/models/station_dto.h"

#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

namespace kelmor {

class CloudClient;

class MenuEndpoint {
public:
    static constexpr const char* kBasePath = "/api/v1/pos/menu";

    explicit MenuEndpoint(std::shared_ptr<CloudClient> client, std::string basePath = kBasePath);

    // One page of 100 products, whatever envelope the cloud answers with; unreadable products
    // are skipped and counted. CloudCallFailed "Failed to load products: " + status unless 200
    // with a body; DecodingError when a paging value is not a number. Callers ask page 0, 1,
    // ... until `number` reaches `totalPages` - 1.
    QCoro::Task<PageResponse<PosProductDto>> products(int page) const;
    // CloudCallFailed "Failed to load variants: " + status unless 200 with a body; one
    // unreadable variant fails the list.
    QCoro::Task<std::vector<ProductVariantDto>> productVariants(std::string productId) const;
    // Likewise, "Failed to load modifier groups: ".
    QCoro::Task<std::vector<ModifierGroupDto>> productModifierGroups(std::string productId) const;
    // Whatever list the body gives for any answer below 500 (a 404 usually gives none); items
    // that are not objects are dropped, one unreadable combo fails the list.
    QCoro::Task<std::vector<PosComboDto>> combos() const;
    // The object items of whatever list the body gives; CloudCallFailed "Failed to load
    // categories: " + status unless 200 with a body.
    QCoro::Task<std::vector<CategoryDto>> categories() const;
    // Likewise, "Failed to load stations: ".
    QCoro::Task<std::vector<StationDto>> stations() const;

private:
    std::shared_ptr<CloudClient> client_;
    std::string basePath_;
};

}  // namespace kelmor
