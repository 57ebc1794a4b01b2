// The cloud's upper-case words for the domain's enumerations, both ways. Several members share
// a word on the way out (draft and confirmed are both "NEW"), and words read back map to one
// member each, so the two directions are separate functions rather than one table. Words read
// back are compared in any letter case.
#pragma once

#include "core/enums/debtor_type.h"
#include "core/enums/order_source.h"
#include "core/enums/order_status.h"
#include "core/enums/order_type.h"
#include "core/enums/payment_type.h"
#include "core/enums/product_type.h"
#include "core/enums/table_status.h"
#include "core/enums/user_role.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelmor {

// ---- domain to cloud ----
std::string_view orderStatusToWire(OrderStatus status);
std::string_view orderTypeToWire(OrderType type);
std::string_view paymentTypeToWire(PaymentType type);
std::string_view tableStatusToWire(TableStatus status);
// "EMPLOYEE" for an employee; "CUSTOMER" for a customer and for none.
std::string_view debtorTypeToWire(std::optional<DebtorType> type);
// One of the seven lower-case reservation statuses, compared exactly; MapperRefusal
// "noma'lum bron statusi: <status>" for any other text ("No-Show" included).
std::string_view reservationStatusToWire(std::string_view status);

// ---- cloud to domain ----
// Any word but the five order status words gives `draft`.
OrderStatus orderStatusFromWire(std::string_view word);
// MapperRefusal "noma'lum OrderSource: <word as received>" for a word outside the four.
OrderSource orderSourceFromWire(std::string_view word);
// Any word but "DINE_IN" and "DELIVERY" gives `takeaway` ("KIOSK" included).
OrderType orderTypeFromWire(std::string_view word);
// The lower-case reservation status; MapperRefusal "noma'lum bulut bron statusi: <word as
// received>" for a word outside the seven.
std::string reservationStatusFromWire(std::string_view word);
// "OCCUPIED" and "UNAVAILABLE" are occupied, "RESERVED" reserved, any other word free.
TableStatus tableStatusFromWire(std::string_view word);
// A staff position; any position outside the table is a waiter.
UserRole userRoleFromPosition(std::string_view position);
// A product's type word; any other word is a simple product.
ProductType productTypeFromWire(std::string_view word);

}  // namespace kelmor
