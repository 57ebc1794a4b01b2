// A cloud menu category as the branch's record.
#pragma once

#include "api_client/src/models/category_dto.h"
#include "core/models/category.h"

#include <string>

namespace kelmor {

class CategoryMapper {
public:
    // `now` is the pull's time: the change and sync time, and the creation time the cloud
    // leaves out. The parent and the other languages are not kept.
    static Category fromDto(const CategoryDto& dto, const std::string& deviceId,
                            const DateTime& now);
};

}  // namespace kelmor
