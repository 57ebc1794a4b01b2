/*
 * Builds the branch's category from the cloud's in one step; no stored record is compared, so
 * updatedAt moves to now even when nothing changed.
 */
#include "sync_engine/src/mappers/category_mapper.h"

namespace kelmor {

Category CategoryMapper::fromDto(const CategoryDto& dto, const std::string& deviceId,
                                 const DateTime& now) {
    return Category{
        .id = dto.id,
        .deviceId = deviceId,
        .name = dto.name,
        .icon = dto.icon,
        .sortOrder = dto.displayOrder,
        .isActive = dto.active,
        .createdAt = dto.createdAt.value_or(now),
        .updatedAt = now,
        .syncedAt = now,
    };
}

}  // namespace kelmor
