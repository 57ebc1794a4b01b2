// The pairing of entity types with the write requests, as far as tests need it: an entry's
// payload decoded and handed to its mapper, giving the body the cloud would receive. Entity
// types whose bodies the pusher forwards itself give none. Written apart from the pusher's route
// table, it checks that table, and lets route tests check that what they leave in the outbox
// maps.
#pragma once

#include "api_client/src/models/requests/create_debt_repayment_request.h"
#include "api_client/src/models/requests/order_field_requests.h"
#include "core/models/cash_movement.h"
#include "core/models/customer.h"
#include "core/models/debt_transaction.h"
#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/models/reservation.h"
#include "core/models/shift.h"
#include "core/utils/clock.h"
#include "core/utils/json_values.h"
#include "core/utils/text.h"
#include "sync_engine/src/mappers/cash_movement_write_mapper.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/customer_write_mapper.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"
#include "sync_engine/src/mappers/order_status_write_mapper.h"
#include "sync_engine/src/mappers/order_write_mapper.h"
#include "sync_engine/src/mappers/payment_write_mapper.h"
#include "sync_engine/src/mappers/reservation_write_mapper.h"
#include "sync_engine/src/mappers/session_write_mapper.h"
#include "sync_engine/src/mappers/table_status_write_mapper.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace kelmor::test {

// What the pusher knows besides the entry: the session and employee it fills in where an
// entry's payload names none.
struct PushContext {
    std::string cashierSessionId;
    std::string employeeId;
};

// The body for the entry's entity type, none for the types the pusher forwards itself.
// Throws what the mappers and record readers throw; std::logic_error for an entity type no
// writer should make.
inline std::optional<OrderedJson> outboxRequestBody(const std::string& entityType,
                                                    const OrderedJson& payload,
                                                    const PushContext& context = {},
                                                    const Clock& clock = systemClock()) {
    const auto textOr = [&](const char* key, const std::string& fallback) {
        const OrderedJson* value = json::find(payload, key);
        return value && value->is_string() && !value->get<std::string>().empty()
                   ? value->get<std::string>()
                   : fallback;
    };
    if (entityType == "order") {
        return OrderWriteMapper::toCreateRequest(
                   Order::fromJson(payload), textOr("cashierSessionId", context.cashierSessionId),
                   textOr("employeeId", context.employeeId))
            .toJson();
    }
    if (entityType == "order_items")
        return OrderWriteMapper::fromItemsOutboxPayload(payload).toJson();
    if (entityType == "order_status") {
        return OrderStatusWriteMapper::fromOutboxPayload(payload).toJson();
    }
    if (entityType == "order_notes") {
        return UpdateOrderNotesRequest{.notes = textOr("notes", "")}.toJson();
    }
    if (entityType == "order_label") {
        const OrderedJson* label = json::find(payload, "label");
        return UpdateOrderLabelRequest{
            .label = label ? std::optional(json::readText(*label, "label")) : std::nullopt}
            .toJson();
    }
    if (entityType == "order_guests") {
        return UpdateOrderGuestsRequest{
            .guestCount = json::readInteger(payload.at("guestCount"), "guestCount")}
            .toJson();
    }
    if (entityType == "payment") {
        const Payment payment = Payment::fromJson(payload);
        const std::string own = payment.cashierSessionId.value_or("");
        return PaymentWriteMapper::toCreateRequest(
                   payment, trimWhitespace(own).empty() ? context.cashierSessionId : own)
            .toJson();
    }
    if (entityType == "debt_repayment") {
        const DebtTransaction t = DebtTransaction::fromJson(payload, clock);
        return CreateDebtRepaymentRequest{.id = t.id,
                                          .debtorId = t.debtorId.value_or(""),
                                          .debtorType = std::string(debtorTypeToWire(t.debtorType)),
                                          .amount = t.amount,
                                          .method = t.method ? asciiUpper(*t.method)
                                                             : std::string("CASH"),
                                          .cashierSessionId = t.cashierSessionId,
                                          .employeeId = t.employeeId,
                                          .note = t.note,
                                          .occurredAt = t.occurredAt}
            .toJson();
    }
    if (entityType == "cash_movement") {
        return CashMovementWriteMapper::toCreateRequest(CashMovement::fromJson(payload, clock))
            .toJson();
    }
    if (entityType == "customer") {
        return CustomerWriteMapper::toCreateRequest(Customer::fromJson(payload)).toJson();
    }
    if (entityType == "reservation") {
        return ReservationWriteMapper::toCreateRequest(Reservation::fromJson(payload)).toJson();
    }
    if (entityType == "reservation_status") {
        return ReservationWriteMapper::toStatusRequest(textOr("status", "")).toJson();
    }
    if (entityType == "table_status")
        return TableStatusWriteMapper::fromOutboxPayload(payload).toJson();
    if (entityType == "session_open") {
        return SessionWriteMapper::toOpenRequest(Shift::fromJson(payload)).toJson();
    }
    if (entityType == "session_close") {
        return SessionWriteMapper::toCloseRequest(Shift::fromJson(payload)).toJson();
    }
    if (entityType == "order_return" || entityType == "order_table" ||
        entityType == "order_waiter" || entityType == "order_customer" ||
        entityType == "reservation_tables") {
        if (!payload.is_object()) throw std::logic_error(entityType + " payload is not an object");
        return std::nullopt;
    }
    throw std::logic_error("no writer makes outbox entries of type " + entityType);
}

}  // namespace kelmor::test
