/*
 * Turns an outbox entry into the method, path, query and body of its cloud write. The entity type
 * picks a builder from a static table; the builder reads the payload, mostly through a model and a
 * write mapper, and raises when something it needs is missing. Builders share one RouteInput,
 * whose payload stays untouched while values taken from the context or the clock go into a copy.
 * That copy is handed back with the route only if it differs from the payload. Nothing is sent
 * from here.
 */
#include "server/sync/outbox_route.h"

#include "api_client/src/models/requests/create_debt_repayment_request.h"
#include "api_client/src/models/requests/order_field_requests.h"
#include "core/models/cash_movement.h"
#include "core/models/customer.h"
#include "core/models/debt_transaction.h"
#include "core/models/money_json.h"
#include "core/models/order.h"
#include "core/models/payment.h"
#include "core/models/reservation.h"
#include "core/models/shift.h"
#include "core/utils/json_values.h"
#include "core/utils/path_segment.h"
#include "core/utils/text.h"
#include "local_db/src/dao/outbox_dao.h"
#include "sync_engine/src/mappers/cash_movement_write_mapper.h"
#include "sync_engine/src/mappers/cloud_wire_words.h"
#include "sync_engine/src/mappers/customer_write_mapper.h"
#include "sync_engine/src/mappers/mapper_refusal.h"
#include "sync_engine/src/mappers/missing_cloud_context.h"
#include "sync_engine/src/mappers/order_status_write_mapper.h"
#include "sync_engine/src/mappers/order_write_mapper.h"
#include "sync_engine/src/mappers/payment_write_mapper.h"
#include "sync_engine/src/mappers/reservation_write_mapper.h"
#include "sync_engine/src/mappers/session_write_mapper.h"
#include "sync_engine/src/mappers/table_status_write_mapper.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string_view>

namespace kelmor {

namespace {

namespace outbox = db::outbox;

constexpr std::string_view kOrders = "/api/v1/pos/orders";
constexpr std::string_view kReservations = "/api/v1/pos/reservations";

// A text the payload holds under the key; absent, null, another kind or "" count as none.
std::optional<std::string> presentText(const OrderedJson& payload, std::string_view key) {
    const OrderedJson* value = json::find(payload, key);
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // Trimming serves the test only: "  " counts as none, while " a " is returned with its spaces.
    if (trimWhitespace(text).empty()) return std::nullopt;
    return text;
}

// What one route is built from. Values the route takes from the context or the clock are
// written into `filled`, so that the push can keep them with the entry.
struct RouteInput {
    // The members are references into the running buildOutboxRoute call, so a RouteInput must not
    // be kept beyond it.
    const db::OutboxEntryRow& entry;
    const OrderedJson& payload;
    const OutboxPushContext& context;
    const Clock& clock;
    OrderedJson& filled;  // starts as a copy of the payload

    std::string entryId() const { return std::to_string(entry.id); }
    // Every id placed in a path comes through here; a route that joined entityId directly would
    // skip pathSegment.
    std::string idSegment() const { return pathSegment(entry.entityId); }
    std::string orderPath(std::string_view tail) const {
        return std::string(kOrders) + "/" + idSegment() + std::string(tail);
    }
    // The payload's own text, else the context's value, which is then filled in.
    std::optional<std::string> ownOrContext(std::string_view key,
                                            const std::optional<std::string>& fallback) const {
        // The payload wins even when the context names another session or user, so an entry keeps
        // what it was recorded with.
        if (std::optional<std::string> own = presentText(payload, key)) return own;
        if (!fallback || trimWhitespace(*fallback).empty()) return std::nullopt;
        // Allowed in a const method because filled is a reference: the method leaves the member as
        // it is and changes the object behind it.
        filled[std::string(key)] = *fallback;
        return fallback;
    }
    // A record that names no time would be sent with the time of each push.
    void fillTimeIfMissing(std::string_view key) const {
        // Keeps a later push from changing the time: an entry without one that is first pushed at
        // 10:00 gets 10:00 in filled, and once that copy is stored with the entry, a push at 10:05
        // finds the key and leaves it.
        if (!json::find(payload, key)) filled[std::string(key)] = money_json::writeUtc(clock.now());
    }
};

OutboxRoute post(std::string_view path, OrderedJson body) {
    return OutboxRoute{.method = "POST", .path = std::string(path), .body = std::move(body)};
}

OutboxRoute patch(std::string path, OrderedJson body, CloudParams query = {}) {
    return OutboxRoute{
        .method = "PATCH", .path = std::move(path), .body = std::move(body), .query = query};
}

OutboxRoute orderRoute(const RouteInput& in) {
    const Order order = Order::fromJson(in.payload);
    const std::optional<std::string> session =
        in.ownOrContext("cashierSessionId", in.context.cashierSessionId);
    const std::optional<std::string> employee =
        in.ownOrContext("employeeId", in.context.employeeId);
    // The employee is required as much as the session. Raising here also gives up what was filled
    // in so far, as the route that would carry it is never returned; the next push looks both up
    // again. With "e1" in the payload and session "s1" in the context, only cashierSessionId is
    // filled in.
    if (!session || !employee) {
        throw MissingDrawer("order " + in.entryId() + ": cashierSessionId or employeeId missing");
    }
    return post(kOrders, OrderWriteMapper::toCreateRequest(order, *session, *employee).toJson());
}

OutboxRoute paymentRoute(const RouteInput& in) {
    const Payment payment = Payment::fromJson(in.payload);
    const std::optional<std::string> session =
        in.ownOrContext("cashierSessionId", in.context.cashierSessionId);
    // Unlike an order, a payment needs only the session; no employee is looked up.
    if (!session) throw MissingDrawer("payment " + in.entryId() + ": cashierSessionId missing");
    return post("/api/v1/pos/payments",
                PaymentWriteMapper::toCreateRequest(payment, *session).toJson());
}

OutboxRoute debtRepaymentRoute(const RouteInput& in) {
    // Has to come before the parse, which reads filled and not the payload, so that the time sent
    // is the time kept.
    in.fillTimeIfMissing("occurredAt");
    const DebtTransaction t = DebtTransaction::fromJson(in.filled, in.clock);
    if (!t.debtorId || t.debtorId->empty())
        throw MissingCloudContext("debt repayment " + in.entryId() + ": debtorId missing");
    // Session and employee are taken from the record alone; the context is not asked, so their
    // absence does not hold the repayment back. A method "card" is sent as "CARD", and a missing
    // one as "CASH".
    const CreateDebtRepaymentRequest request{
        .id = t.id,
        .debtorId = *t.debtorId,
        .debtorType = std::string(debtorTypeToWire(t.debtorType)),
        .amount = t.amount,
        .method = t.method ? asciiUpper(*t.method) : std::string("CASH"),
        .cashierSessionId = t.cashierSessionId,
        .employeeId = t.employeeId,
        .note = t.note,
        .occurredAt = t.occurredAt};
    return post("/api/v1/pos/debts/repayments", request.toJson());
}

OutboxRoute cashMovementRoute(const RouteInput& in) {
    // The same order as for a debt repayment: fill in the time, then parse the filled copy.
    in.fillTimeIfMissing("occurredAt");
    const CashMovement movement = CashMovement::fromJson(in.filled, in.clock);
    return post("/api/v1/pos/cash-movements",
                CashMovementWriteMapper::toCreateRequest(movement).toJson());
}

OutboxRoute orderTableRoute(const RouteInput& in) {
    const std::optional<std::string> table = presentText(in.payload, "tableId");
    // A blank tableId is refused like a missing one, before any request is built.
    if (!table) throw MapperRefusal("order_table payload missing tableId");
    CloudParams query{{"tableId", *table}};
    if (const OrderedJson* type = json::find(in.payload, "orderType"))
        query.emplace_back("orderType", json::readText(*type, "orderType"));
    // The change travels in the query, and the body is an empty object.
    return patch(in.orderPath("/table"), OrderedJson::object(), std::move(query));
}

OutboxRoute orderWaiterRoute(const RouteInput& in) {
    const std::optional<std::string> waiter = presentText(in.payload, "waiterId");
    if (!waiter) throw MapperRefusal("order_waiter payload missing waiterId");
    // The payload's waiterId is sent under the name employeeId.
    return patch(in.orderPath("/waiter"), OrderedJson::object(), {{"employeeId", *waiter}});
}

OutboxRoute orderNotesRoute(const RouteInput& in) {
    const OrderedJson* notes = json::find(in.payload, "notes");
    // Only a missing value is refused; a notes text of "" gets past this check, which presentText
    // would not allow.
    if (!notes) throw MapperRefusal("order_notes payload missing notes");
    return patch(in.orderPath("/notes"),
                 UpdateOrderNotesRequest{.notes = json::readText(*notes, "notes")}.toJson());
}

OutboxRoute orderLabelRoute(const RouteInput& in) {
    // A missing label is no error here, in contrast to notes: the request is built without one.
    const OrderedJson* label = json::find(in.payload, "label");
    const UpdateOrderLabelRequest request{
        .label = label ? std::optional(json::readText(*label, "label")) : std::nullopt};
    return patch(in.orderPath("/label"), request.toJson());
}

OutboxRoute orderGuestsRoute(const RouteInput& in) {
    // The type is tested before the value is read as a number. 4 passes; 0, -2 and the text "4"
    // are refused.
    const OrderedJson* guests = json::find(in.payload, "guestCount");
    if (!guests || !guests->is_number() || !(guests->get<double>() > 0))
        throw MapperRefusal("order_guests payload missing guestCount");
    const UpdateOrderGuestsRequest request{.guestCount = json::readInteger(*guests, "guestCount")};
    return patch(in.orderPath("/guests"), request.toJson());
}

OutboxRoute orderCustomerRoute(const RouteInput& in) {
    CloudParams query;
    // Without a customer the request still goes out, just with no customerId in its query.
    if (std::optional<std::string> customer = presentText(in.payload, "customerId"))
        query.emplace_back("customerId", std::move(*customer));
    return patch(in.orderPath("/customer"), OrderedJson::object(), std::move(query));
}

OutboxRoute reservationTablesRoute(const RouteInput& in) {
    std::vector<std::string> tables;
    if (const OrderedJson* ids = json::find(in.payload, "tableIds"); ids && ids->is_array()) {
        for (const OrderedJson& id : *ids) {
            // Ids that are not texts are written as their JSON, so 7 becomes "7".
            std::string text = id.is_string() ? id.get<std::string>() : id.dump();
            // The null check is needed because null would be written as the text "null". From [7,
            // "", null, "t2"] the ids "7" and "t2" remain.
            if (!text.empty() && !id.is_null()) tables.push_back(std::move(text));
        }
    }
    // Covers a missing key, a value that is no array and a list whose ids were all skipped, so the
    // PUT never carries an empty list.
    if (tables.empty()) throw MapperRefusal("reservation_tables payload tableIds bo'sh");
    // The inner pair of a text and a value makes nlohmann build an object with the key tableIds,
    // not an array.
    return OutboxRoute{.method = "PUT",
                       .path = std::string(kReservations) + "/" + in.idSegment(),
                       .body = OrderedJson{{"tableIds", tables}}};
}

OutboxRoute reservationStatusRoute(const RouteInput& in) {
    const std::optional<std::string> status = presentText(in.payload, "status");
    if (!status) throw MapperRefusal("reservation_status payload missing status");
    return patch(std::string(kReservations) + "/" + in.idSegment() + "/status",
                 ReservationWriteMapper::toStatusRequest(*status).toJson());
}

OutboxRoute tableStatusRoute(const RouteInput& in) {
    OutboxRoute route = patch("/api/v1/pos/tables/" + in.idSegment() + "/status",
                              TableStatusWriteMapper::fromOutboxPayload(in.payload).toJson());
    // The version goes beside the body, on the route itself; one that is missing or not a number
    // leaves the route's default in place.
    if (const OrderedJson* version = json::find(in.payload, "version");
        version && version->is_number())
        route.version = json::readInteger(*version, "version");
    return route;
}

using RouteBuilder = std::function<OutboxRoute(const RouteInput&)>;

// Built on the first call and shared by all later ones. The transparent comparison std::less<>
// allows lookups by string_view. An entity type without a row here cannot be pushed.
const std::map<std::string, RouteBuilder, std::less<>>& routeTable() {
    static const std::map<std::string, RouteBuilder, std::less<>> table{
        {std::string(outbox::kOrder), orderRoute},
        {std::string(outbox::kOrderStatus),
         [](const RouteInput& in) {
             return patch(in.orderPath("/status"),
                          OrderStatusWriteMapper::fromOutboxPayload(in.payload).toJson());
         }},
        {std::string(outbox::kOrderReturn),
         [](const RouteInput& in) {
             // The payload is the body as it stands, with no model or mapper between, so whatever
             // enqueues a return decides what the cloud receives.
             return OutboxRoute{
                 .method = "POST", .path = in.orderPath("/returns"), .body = in.payload};
         }},
        {std::string(outbox::kOrderItems),
         [](const RouteInput& in) {
             // The mapper reads the raw payload; dead entries of this type with an empty items
             // list are what OutboxReconciler drops.
             return patch(in.orderPath("/items"),
                          OrderWriteMapper::fromItemsOutboxPayload(in.payload).toJson());
         }},
        {std::string(outbox::kOrderTable), orderTableRoute},
        {std::string(outbox::kOrderWaiter), orderWaiterRoute},
        {std::string(outbox::kOrderNotes), orderNotesRoute},
        {std::string(outbox::kOrderLabel), orderLabelRoute},
        {std::string(outbox::kOrderGuests), orderGuestsRoute},
        {std::string(outbox::kOrderCustomer), orderCustomerRoute},
        {std::string(outbox::kPayment), paymentRoute},
        {std::string(outbox::kDebtRepayment), debtRepaymentRoute},
        {std::string(outbox::kCashMovement), cashMovementRoute},
        {std::string(outbox::kCustomer),
         [](const RouteInput& in) {
             return post(
                 "/api/v1/pos/customers",
                 CustomerWriteMapper::toCreateRequest(Customer::fromJson(in.payload)).toJson());
         }},
        {std::string(outbox::kReservation),
         [](const RouteInput& in) {
             return post(kReservations,
                         ReservationWriteMapper::toCreateRequest(Reservation::fromJson(in.payload))
                             .toJson());
         }},
        {std::string(outbox::kReservationTables), reservationTablesRoute},
        {std::string(outbox::kReservationStatus), reservationStatusRoute},
        {std::string(outbox::kTableStatus), tableStatusRoute},
        {std::string(outbox::kSessionOpen),
         [](const RouteInput& in) {
             // Reads the same Shift JSON that OutboxReconciler writes when it enqueues a lost
             // opening. The path holds no id; the shift is described by the body alone.
             return post("/api/v1/pos/sessions/open",
                         SessionWriteMapper::toOpenRequest(Shift::fromJson(in.payload)).toJson());
         }},
        {std::string(outbox::kSessionClose),
         [](const RouteInput& in) {
             // The session in the path is the entry's entityId, not an id read from the payload.
             return post("/api/v1/pos/sessions/" + in.idSegment() + "/close",
                         SessionWriteMapper::toCloseRequest(Shift::fromJson(in.payload)).toJson());
         }},
    };
    return table;
}

}  // namespace

// What the builders, models and mappers raise passes through unchanged; the caller has to tell the
// kinds apart.
OutboxRoute buildOutboxRoute(const db::OutboxEntryRow& entry, const OrderedJson& payload,
                             const OutboxPushContext& context, const Clock& clock) {
    const auto& table = routeTable();
    const auto builder = table.find(entry.entityType);
    // Raised before any payload field is read, so an unknown type is reported as such whatever its
    // payload looks like.
    if (builder == table.end())
        throw UnroutableOutboxEntry("Unknown outbox entityType: " + entry.entityType);
    // The builders compare against the untouched payload while they write to this copy, which must
    // outlive the builder call.
    OrderedJson filled = payload;
    const RouteInput in{entry, payload, context, clock, filled};
    OutboxRoute route = builder->second(in);
    // Compared by content, so a route that filled in nothing returns no payload to store. The copy
    // can be moved away because the builder has finished with it.
    if (filled != payload) route.filledPayload = std::move(filled);
    return route;
}

}  // namespace kelmor
