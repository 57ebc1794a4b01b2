// A cloud menu product as the branch's record, with its variants priced in full and its
// modifier groups.
#pragma once

#include "api_client/src/models/modifier_group_dto.h"
#include "api_client/src/models/pos_product_dto.h"
#include "core/models/product.h"

#include <string>
#include <vector>

namespace kelmor {

class ProductMapper {
public:
    // `modifierGroups` are the product's groups as the cloud lists them separately; none gives
    // a product without modifier groups (absent, not an empty list). The station ids are not
    // part of the product: the pull binds them on their own.
    static Product fromDto(const PosProductDto& dto, const std::string& deviceId,
                           const std::vector<ModifierGroupDto>& modifierGroups,
                           const DateTime& now);
};

}  // namespace kelmor
