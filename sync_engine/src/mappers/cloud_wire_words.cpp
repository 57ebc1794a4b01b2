/*
 * Translates between the domain's enumerations and the cloud's words with stateless functions, one
 * for each direction. Going out, a switch picks the word; coming in, the word is upper-cased and
 * then matched, and an unknown one gives either a fallback member or MapperRefusal, depending on
 * the function. A round trip can change the value: paymentWaiting goes out as "READY" and comes
 * back as ready. Reservation statuses are the exception, with one table serving both ways.
 */
#include "sync_engine/src/mappers/cloud_wire_words.h"

#include "core/rules/reservation_rules.h"
#include "core/utils/text.h"
#include "sync_engine/src/mappers/mapper_refusal.h"

#include <array>
#include <utility>

namespace kelmor {

namespace {

// Reservation statuses beside their cloud words, in the order of reservationStatuses.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kReservationWords = {{
    {"pending", "PENDING"},
    {"confirmed", "CONFIRMED"},
    {"arrived", "ARRIVED"},
    {"seated", "SEATED"},
    {"completed", "COMPLETED"},
    {"cancelled", "CANCELLED"},
    {"no-show", "NO_SHOW"},
}};

// Compares only the counts: an eighth status without a row here stops the build, but a renamed or
// reordered one does not.
static_assert(kReservationWords.size() == reservationStatuses.size());

}  // namespace

// The switch has no default, so a compiler can warn about a member added without a word. The throw
// after it catches a value that no case names, such as a number cast to the enumeration.
std::string_view orderStatusToWire(OrderStatus status) {
    switch (status) {
        case OrderStatus::draft:
        case OrderStatus::confirmed: return "NEW";
        case OrderStatus::preparing: return "IN_PROGRESS";
        case OrderStatus::ready:
        case OrderStatus::paymentWaiting: return "READY";
        case OrderStatus::completed: return "COMPLETED";
        case OrderStatus::cancelled: return "CANCELLED";
    }
    throw MapperRefusal("Unknown core OrderStatus " + std::to_string(static_cast<int>(status)));
}

// A kiosk order goes out as "TAKEAWAY" and so reads back as takeaway.
std::string_view orderTypeToWire(OrderType type) {
    switch (type) {
        case OrderType::dineIn: return "DINE_IN";
        case OrderType::takeaway:
        case OrderType::kiosk: return "TAKEAWAY";
        case OrderType::delivery: return "DELIVERY";
    }
    throw MapperRefusal("Unknown core OrderType " + std::to_string(static_cast<int>(type)));
}

std::string_view paymentTypeToWire(PaymentType type) {
    switch (type) {
        case PaymentType::cash: return "CASH";
        case PaymentType::card: return "CARD";
        case PaymentType::transfer: return "TRANSFER";
        case PaymentType::payme: return "PAYME";
        case PaymentType::click: return "CLICK";
        case PaymentType::debt: return "DEBT";
        case PaymentType::aggregator: return "AGGREGATOR";
    }
    throw MapperRefusal("Unknown core PaymentType " + std::to_string(static_cast<int>(type)));
}

std::string_view tableStatusToWire(TableStatus status) {
    switch (status) {
        case TableStatus::free: return "AVAILABLE";
        case TableStatus::occupied: return "OCCUPIED";
        case TableStatus::reserved: return "RESERVED";
    }
    throw MapperRefusal("Unknown core TableStatus " + std::to_string(static_cast<int>(status)));
}

// An empty optional equals no member, so a missing type reaches "CUSTOMER" without a separate
// test.
std::string_view debtorTypeToWire(std::optional<DebtorType> type) {
    return type == DebtorType::employee ? "EMPLOYEE" : "CUSTOMER";
}

// The returned view points into the static table, so it stays valid after the argument is gone.
std::string_view reservationStatusToWire(std::string_view status) {
    for (const auto& [local, wire] : kReservationWords) {
        if (local == status) return wire;
    }
    throw MapperRefusal("noma'lum bron statusi: " + std::string(status));
}

// "NEW" comes back as confirmed, so draft appears only for an unknown word. A caller that must
// refuse such words has to check them beforehand, as the aggregator order mapper does.
OrderStatus orderStatusFromWire(std::string_view word) {
    const std::string w = asciiUpper(word);
    if (w == "NEW") return OrderStatus::confirmed;
    if (w == "IN_PROGRESS") return OrderStatus::preparing;
    if (w == "READY") return OrderStatus::ready;
    if (w == "COMPLETED") return OrderStatus::completed;
    if (w == "CANCELLED") return OrderStatus::cancelled;
    return OrderStatus::draft;
}

OrderSource orderSourceFromWire(std::string_view word) {
    const std::string w = asciiUpper(word);
    if (w == "OWN") return OrderSource::own;
    if (w == "UZUM_TEZKOR") return OrderSource::uzumTezkor;
    if (w == "TELEGRAM") return OrderSource::telegram;
    if (w == "YANDEX_EATS") return OrderSource::yandexEats;
    // Reports the word as it came, not the upper-cased copy, so the message shows what was really
    // received.
    throw MapperRefusal("noma'lum OrderSource: " + std::string(word));
}

OrderType orderTypeFromWire(std::string_view word) {
    const std::string w = asciiUpper(word);
    if (w == "DINE_IN") return OrderType::dineIn;
    if (w == "DELIVERY") return OrderType::delivery;
    return OrderType::takeaway;
}

// Matches the cloud spelling only: "no_show" becomes "NO_SHOW" and gives "no-show", while
// "no-show" itself becomes "NO-SHOW" and is refused.
std::string reservationStatusFromWire(std::string_view word) {
    const std::string w = asciiUpper(word);
    for (const auto& [local, wire] : kReservationWords) {
        if (wire == w) return std::string(local);
    }
    throw MapperRefusal("noma'lum bulut bron statusi: " + std::string(word));
}

// "UNAVAILABLE" is merged into occupied, so such a table would go back out as "OCCUPIED". An empty
// word counts as free.
TableStatus tableStatusFromWire(std::string_view word) {
    const std::string w = asciiUpper(word);
    if (w == "OCCUPIED" || w == "UNAVAILABLE") return TableStatus::occupied;
    if (w == "RESERVED") return TableStatus::reserved;
    return TableStatus::free;
}

// Nothing is refused here, so a new position needing more than a waiter's role must be added to
// the list.
UserRole userRoleFromPosition(std::string_view position) {
    const std::string w = asciiUpper(position);
    if (w == "CASHIER") return UserRole::cashier;
    if (w == "KITCHEN" || w == "COOK") return UserRole::kitchen;
    if (w == "MANAGER" || w == "ADMIN") return UserRole::admin;
    if (w == "DELIVERY") return UserRole::delivery;
    return UserRole::waiter;
}

// The member's own name is not enough: "VARIANT_GROUP" gives variant, but "VARIANT" falls through
// to simple.
ProductType productTypeFromWire(std::string_view word) {
    const std::string w = asciiUpper(word);
    if (w == "WEIGHTED") return ProductType::weighted;
    if (w == "VARIANT_GROUP") return ProductType::variant;
    if (w == "COMBO") return ProductType::combo;
    return ProductType::simple;
}

}  // namespace kelmor
