/*
 * Turns a cloud combo into the branch's record by plain copying, level by level: fromDto fills the
 * combo and hands each slot to slotOf, which hands each option to optionOf. Nothing is filtered,
 * sorted or checked, so an empty slot or option list stays an empty vector, and sortOrder travels
 * as data without moving any element.
 */
#include "sync_engine/src/mappers/combo_mapper.h"

// Qt makes "slots" a macro; the combo's member keeps its name (see core/models/combo.h).
#pragma push_macro("slots")
#undef slots

namespace kelmor {

namespace {

ComboSlotOption optionOf(const PosComboOptionDto& dto) {
    return ComboSlotOption{
        .id = dto.id,
        .productId = dto.productId,
        .productName = dto.productName,
        .variantId = dto.variantId,
        .isDefault = dto.isDefault,
        .priceDelta = dto.priceDelta,
        .sortOrder = dto.sortOrder,
    };
}

ComboSlot slotOf(const PosComboSlotDto& dto) {
    ComboSlot slot{
        .id = dto.id,
        .name = dto.name,
        .quantity = dto.quantity,
        .weight = dto.weight,
        .sharePercent = dto.sharePercent,
        .sortOrder = dto.sortOrder,
    };
    slot.options.reserve(dto.options.size());
    for (const PosComboOptionDto& option : dto.options)
        slot.options.push_back(optionOf(option));
    return slot;
}

}  // namespace

Combo ComboMapper::fromDto(const PosComboDto& dto) {
    Combo combo{
        .id = dto.id,
        .name = dto.name,
        .categoryId = dto.categoryId,
        .comboPrice = dto.comboPrice,
        .description = dto.description,
        .imageUrl = dto.imageUrl,
        .displayOrder = dto.displayOrder,
        .maxPerOrder = dto.maxPerOrder,
    };
    // Code that names this member must stay between the push and the pop of the macro; with Qt's
    // empty `slots` in force the name would vanish from the expression.
    combo.slots.reserve(dto.slots.size());
    for (const PosComboSlotDto& slot : dto.slots)
        combo.slots.push_back(slotOf(slot));
    return combo;
}

}  // namespace kelmor

#pragma pop_macro("slots")
