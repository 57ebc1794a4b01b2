/*
 * Turns order lines to and from JSON and compares, hashes and prints them by walking one field
 * table, calling SelectedModifier's own functions for each chosen modifier.
 */
#include "core/models/order_item.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<OrderItem> {
    using R = OrderItem;
    // Opens the text form and seeds the hash, so changing it changes the hash of lines and of the
    // orders that hold them.
    static constexpr std::string_view name = "OrderItem";
    // A missing or null modifiers reads as an empty list and is written back as [], whereas an
    // absent isWeighted stays null and is not equal to false. modifiersTotal is read on its own,
    // not summed from modifiers: without its key it is 0.0 even when modifiers are listed.
    static constexpr auto fields = std::tuple{
        record::required("id", &R::id),
        record::required("productId", &R::productId),
        record::required("productName", &R::productName),
        record::required("unitPrice", &R::unitPrice),
        record::required("quantity", &R::quantity),
        record::required("totalPrice", &R::totalPrice),
        record::optional("note", &R::note),
        record::optional("marking", &R::marking),
        record::optional("productType", &R::productType),
        record::optional("comboId", &R::comboId),
        record::optional("comboInstanceId", &R::comboInstanceId),
        record::optional("comboName", &R::comboName),
        record::optional("comboSlotId", &R::comboSlotId),
        record::optional("listPrice", &R::listPrice),
        record::optional("variantId", &R::variantId),
        record::optional("variantName", &R::variantName),
        record::optional("isWeighted", &R::isWeighted),
        record::optional("pricePerKg", &R::pricePerKg),
        record::optional("weight", &R::weight),
        record::optional("weighedAt", &R::weighedAt),
        record::defaulted("pendingWeigh", &R::pendingWeigh),
        record::optional("orderedQuantity", &R::orderedQuantity),
        record::defaulted("modifiers", &R::modifiers),
        record::defaulted("modifiersTotal", &R::modifiersTotal),
        record::defaulted("firedQuantity", &R::firedQuantity),
        record::optional("firedWeight", &R::firedWeight),
        record::defaulted("readyQuantity", &R::readyQuantity),
        record::defaulted("takeaway", &R::takeaway),
        record::optional("guestNo", &R::guestNo),
        record::optional("itemStatus", &R::itemStatus),
        record::optional("createdAt", &R::createdAt),
    };
};

// The generated bodies use RecordSchema<OrderItem>, so the specialisation has to be complete by
// this point.
KELMOR_RECORD_FUNCTIONS(OrderItem)

}  // namespace kelmor
