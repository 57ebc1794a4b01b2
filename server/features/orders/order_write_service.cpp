/*
 * Creates orders, replaces their items and changes single fields, each in one database transaction
 * that checks the change, stores the order, queues an outbox entry unless the order is a draft,
 * and records the answer for the caller. The guards throw inside that transaction, so a refused
 * change stores nothing. Events are announced only after the transaction has been awaited. An item
 * patch that leaves no items becomes a cancellation through changeStatus. The release methods then
 * free the table and close or shrink the reservation of an order that has ended.
 */
#include "server/features/orders/order_write_service.h"

#include "core/models/payment.h"
#include "core/models/product.h"
#include "core/models/reservation.h"
#include "core/models/restaurant_table.h"
#include "core/models/shift.h"
#include "core/models/user.h"
#include "core/rules/frozen_order_patch.h"
#include "core/rules/kitchen_item_status.h"
#include "core/rules/kitchen_state_merge.h"
#include "core/rules/money.h"
#include "core/rules/order_status_rules.h"
#include "core/rules/reservation_rules.h"
#include "core/utils/json_text.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "core/utils/thread_checks.h"
#include "local_db/src/dao/open_session_cache.h"
#include "local_db/src/dao/order_locks_dao.h"
#include "local_db/src/dao/order_number_sequences_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/async_latch.h"
#include "server/core/refusals.h"
#include "server/core/services/database_idempotency_store.h"
#include "server/core/services/event_bus.h"
#include "server/features/orders/optional_text.h"
#include "server/features/orders/order_write_exceptions.h"
#include "server/features/orders/order_write_ownership.h"
#include "server/features/write_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kelmor {

namespace outbox = db::outbox;

namespace {

const Logger kOrderWriteServiceLog{"order_write_service"};

constexpr std::string_view kEditPermission = "orders.orders.edit";
constexpr std::string_view kDeletePermission = "orders.orders.delete";
// What the cloud calls a dine-in order.
constexpr std::string_view kDineInWireName = "DINE_IN";
std::string orNone(const std::optional<std::string>& value) {
    return value ? *value : std::string("<none>");
}

// An order being created is encoded before its transaction, with a mark in place of each value
// only the transaction decides (the session, the number); the transaction writes the value's
// own text over the mark. A mark is a control character and the key's name, which no value a
// terminal sends can encode to: its quotes and control characters come out escaped.
std::string markOf(std::string_view key) {
    return "\x01" + std::string(key) + "\x01";
}

// The text of `"key":<mark>` in the encoded order.
std::string markedPair(std::string_view key) {
    // For "orderNumber" this gives the quoted key, a colon and the quoted mark, with no space
    // between, just as encodeJson writes the pair inside the whole order. The key is part of the
    // search text so that each mark is found at its own field.
    return encodeJson(OrderedJson(std::string(key))) + ":" + encodeJson(OrderedJson(markOf(key)));
}

// Puts the final value where the mark stood: a session "s1" leaves "cashierSessionId":"s1", an
// absent one leaves null.
void fillMark(std::string& text, std::string_view key, const OrderedJson& value) {
    const std::string marked = markedPair(key);
    const std::size_t at = text.find(marked);
    // Throwing ends the transaction, so an order whose text could not be completed is not stored.
    if (at == std::string::npos)
        throw std::logic_error("the order's text has no mark for " + std::string(key));
    text.replace(at, marked.size(),
                 encodeJson(OrderedJson(std::string(key))) + ":" + encodeJson(value));
}

// Shown to people: at least three digits ("001", "042", "1000").
std::string formatOrderNumber(std::int64_t number) {
    std::string digits = std::to_string(number);
    // 7 has one digit and gets two zeros, "007"; 1000 already has four and stays as it is. The
    // size test also keeps the unsigned subtraction from wrapping.
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return digits;
}

// Gives null for a missing line and the first match for a repeated id. The pointer leads into the
// caller's vector and holds only while that vector is unchanged.
const OrderItem* findItem(const std::vector<OrderItem>& items, const std::string& id) {
    const auto it =
        std::find_if(items.begin(), items.end(), [&](const OrderItem& i) { return i.id == id; });
    return it == items.end() ? nullptr : &*it;
}

// The permission a change of the lines needs, or nothing when no line is reduced. Lowering a
// line below what the kitchen already has needs the delete permission, any other reduction the
// edit permission.
std::optional<std::string_view> reductionPermission(const std::vector<OrderItem>& stored,
                                                    const std::vector<OrderItem>& incoming) {
    bool reduced = false;
    bool needsDelete = false;
    // Walks the stored lines only, so added lines need no permission, and a stored line missing
    // from the patch counts as lowered to zero.
    for (const OrderItem& before : stored) {
        const OrderItem* after = findItem(incoming, before.id);
        // Giving a line its first weight is the completion of that line, not a reduction, even if
        // its quantity changes along with it.
        if (awaitsWeight(before) && after && after->weight.value_or(0.0) > 0) continue;
        // A line with a weight is compared by weight alone; its quantity is not looked at. If the
        // incoming line has no weight, that counts as 0.
        if (before.weight.value_or(0.0) > 0) {
            const double weight = after ? after->weight.value_or(0.0) : 0.0;
            if (weight < *before.weight) {
                reduced = true;
                const double fired = firedWeightOf(before);
                // With 1.5 stored and 1.0 fired, a new weight of 1.2 needs the edit permission and
                // 0.8 the delete permission.
                if (fired > 0 && weight < fired) needsDelete = true;
            }
        } else {
            const std::int64_t quantity = after ? after->quantity : 0;
            if (quantity < before.quantity) {
                reduced = true;
                // With 5 stored and 3 fired, a new quantity of 4 needs the edit permission and 2
                // the delete permission. A line with nothing fired can be removed with the edit
                // permission.
                if (before.firedQuantity > 0 && quantity < before.firedQuantity) needsDelete = true;
            }
        }
    }
    if (!reduced) return std::nullopt;
    // One answer covers the whole patch: a single line lowered below its fired amount raises the
    // demand to the delete permission.
    return needsDelete ? kDeletePermission : kEditPermission;
}

// Only the authorizing employee can allow a reduction; the acting employee never does.
void checkReductionPermission(db::Db& connection, const std::vector<OrderItem>& stored,
                              const std::vector<OrderItem>& incoming,
                              const std::optional<std::string>& authorizedBy) {
    const std::optional<std::string_view> permission = reductionPermission(stored, incoming);
    // Without a reduction the authorizing employee is not looked up at all, so an unknown id does
    // no harm to a patch that only adds.
    if (!permission) return;
    if (!orders::hasText(authorizedBy)) {
        throw NotPermitted("Authorization required for this change: " + std::string(*permission));
    }
    // Only an active employee grants anything: a deactivated one is treated as unknown.
    const std::optional<User> employee = db::UsersDao{}.findActiveById(connection, *authorizedBy);
    if (!employee) throw NotPermitted("Authorizing employee not found: " + *authorizedBy);
    if (holdsPermission(*employee, *permission)) return;
    // The delete permission includes the edit permission, but not the other way round.
    if (*permission == kEditPermission && holdsPermission(*employee, kDeletePermission)) return;
    throw NotPermitted("Missing permission: " + std::string(*permission));
}

// A waiter may open takeaway and delivery orders only with the matching permission.
void checkCreatePermission(db::Db& connection, const std::optional<std::string>& employeeId,
                           OrderType type) {
    std::string_view permission;
    if (type == OrderType::takeaway) permission = "orders.orders.create_takeaway";
    if (type == OrderType::delivery) permission = "orders.orders.create_delivery";
    // Other order types leave the view empty and need no permission here.
    if (permission.empty()) return;
    // An id made of blanks counts as no employee, and a creation that names no employee passes.
    const std::string employee = trimAscii(employeeId.value_or(""));
    if (employee.empty()) return;
    const std::optional<User> user = db::UsersDao{}.findById(connection, employee);
    // Only a known user with the waiter role can be refused: an id nobody has and every other role
    // pass.
    if (!user || user->role != UserRole::waiter || holdsPermission(*user, permission)) return;
    throw NotPermitted("Missing permission: " + std::string(permission));
}

// An absent value keeps the stored amount, while a given 0 replaces it.
void setIfGiven(double& field, const std::optional<double>& value) {
    if (value) field = *value;
}

// The order's JSON text with "employeeId" as its last key when one is known: the text the
// order's JSON object with that key added encodes to (an order has no key of that name).
std::string withEmployee(const std::string& orderText,
                         const std::optional<std::string>& employeeId) {
    // Text that does not end as an object is returned unchanged, since a key could not be added to
    // it by cutting off the last brace.
    if (!orders::hasText(employeeId) || orderText.size() < 2 || orderText.back() != '}') {
        return orderText;
    }
    std::string out = orderText;
    out.pop_back();
    // The comma is needed only after an existing key: "{}" has shrunk to "{" here, and a comma
    // would make the JSON invalid.
    if (out.size() > 1) out += ',';
    out += "\"employeeId\":";
    out += encodeJson(OrderedJson(*employeeId));
    out += '}';
    return out;
}

// The text of {"order": <the order>, <more>…}, made from the order's text instead of encoding the
// order again: what encoding that object gives, byte for byte.
std::string withOrderFirst(const std::string& orderText, const OrderedJson& more) {
    std::string out;
    // The extra 64 bytes are a guess at the room the added keys take; a longer result only costs
    // another allocation.
    out.reserve(orderText.size() + 64);
    out += R"({"order":)";
    // Inserted as it stands, so orderText must already be complete JSON. With a discountPercent of
    // 10 the result is {"order":{…},"discountPercent":10}.
    out += orderText;
    for (const auto& [key, value] : more.items()) {
        out += ',';
        out += encodeJson(OrderedJson(key));
        out += ':';
        out += encodeJson(value);
    }
    out += '}';
    return out;
}

}  // namespace

// One item-less creation in flight: later callers with the same key wait for its outcome.
struct OrderWriteService::CreateFlight {
    // Opened once result or error has been set, and exactly one of the two is set by then. Waiting
    // callers read them only after this latch.
    AsyncLatch done;
    std::optional<OrderWriteResult> result;
    std::exception_ptr error;
};

// What tells one single-field patch from another; patchField runs the steps they share around it.
// The apply function is called inside the transaction with the order as read there, so it must not
// rely on an earlier copy.
struct OrderWriteService::FieldChange {
    std::string entityType;  // the outbox entity and the event's "change"
    // The new order from the stored one; may refuse the change by throwing.
    std::function<Order(const Order&)> apply;
    OrderedJson payloadKeys;  // the patch's own keys, after "orderId"
};

OrderWriteService::OrderWriteService(db::AppDatabase& database, EventBus* bus, const Clock& clock)
    : database_(&database), bus_(bus), clock_(&clock), statusEvents_(database, clock),
      openSessions_(std::make_unique<db::OpenSessionCache>()) {}

// Defined here because unique_ptr needs the complete db::OpenSessionCache to delete it.
OrderWriteService::~OrderWriteService() = default;

// ---- creation ----

QCoro::Task<OrderWriteResult> OrderWriteService::create(Order order, std::string deviceId,
                                                        OrderCreateOptions options) {
    // creating_ is read and changed without a lock, so this check comes before its first use.
    requireThread(onEventLoopThread(), "OrderWriteService::create",
                  "the creations in flight are kept on the event loop's thread");
    // Only item-less creations are joined. Two orders with items from one device may both be
    // meant, so each of them is created.
    if (!order.items.empty()) {
        auto withItems = createNow(std::move(order), std::move(deviceId), std::move(options));
        co_return co_await std::move(withItems);
    }
    // A terminal that sends "new order" twice for one table (a double tap, a retry) must not
    // open two empty orders there.
    const std::string key = deviceId + "|" + order.tableId.value_or("");
    // A device "d1" at table "t5" gives the key "d1|t5", and without a table "d1|". Only a
    // creation still running is joined: once it has ended, the same request opens another order.
    if (const auto it = creating_.find(key); it != creating_.end()) {
        // A copy of the pointer keeps the flight alive, because its creator removes the map entry
        // before opening the latch.
        const std::shared_ptr<CreateFlight> joined = it->second;
        kOrderWriteServiceLog.info(
            "order create deduped: reusing in-flight empty order for device=" + deviceId +
            " table=" + orNone(order.tableId));
        auto waiting = joined->done.wait();
        co_await std::move(waiting);
        // A failed creation fails for everyone who joined it, with the same exception.
        if (joined->error) std::rethrow_exception(joined->error);
        co_return OrderWriteResult(*joined->result);
    }
    const auto flight = std::make_shared<CreateFlight>();
    // Entered before the first co_await of this path, so no other call on the event loop can run
    // between the lookup and the entry.
    creating_.emplace(key, flight);
    try {
        auto creating = createNow(std::move(order), std::move(deviceId), std::move(options));
        flight->result = co_await std::move(creating);
    } catch (...) {
        // Kept instead of passed on at once: the entry must still be removed and the latch opened,
        // or the joined callers would wait forever and later ones would join a dead flight.
        flight->error = std::current_exception();
    }
    // Looked up again because other creations may have changed the map during the await, which can
    // invalidate an earlier iterator. The comparison makes sure that only this call's own flight
    // is removed.
    if (const auto entry = creating_.find(key);
        entry != creating_.end() && entry->second == flight) {
        creating_.erase(entry);
    }
    // Comes after the outcome is set and the entry is gone, so a caller woken here finds a result
    // and a new request starts afresh.
    flight->done.open();
    if (flight->error) std::rethrow_exception(flight->error);
    // A copy: QCoro's co_return moves from any non-const lvalue, and a joined caller may not
    // have read the result yet.
    co_return OrderWriteResult(*flight->result);
}

QCoro::Task<OrderWriteResult> OrderWriteService::createNow(Order order, std::string deviceId,
                                                           OrderCreateOptions options) {
    // Read once, before the transaction, so the number sequence and the search for the day's
    // highest number work with the same moment, even around midnight.
    const DateTime now = clock_->now();
    struct Created {
        Order order;
        OrderedJson json;  // encoded once: the row, the outbox entry and the event share it
    };
    // Encoded here, off the database worker, which has the rest of the write to do; the two
    // values only the transaction knows are filled in there.
    OrderedJson json = order.toJson();
    // The marks replace whatever the incoming order held under these two keys; the transaction
    // must fill both before the text is stored.
    json["cashierSessionId"] = markOf("cashierSessionId");
    json["orderNumber"] = markOf("orderNumber");
    std::string encoded = encodeJson(json);
    // The closure is mutable because it completes the order, its JSON and its text and then moves
    // them out. deviceId and options are copied, since the log line and the event still need them
    // after the transaction.
    auto write = [this, order = std::move(order), json = std::move(json), text = std::move(encoded),
                  deviceId, options, now](db::Db& c) mutable {
        // Permission and stock are checked before the first write, so a refused order neither
        // takes a number nor leaves a row.
        checkCreatePermission(c, options.employeeId, order.orderType);
        checkStock(c, order.items);
        // The device's open drawer wins over what the terminal believes its session is. An
        // order that names none belongs to the drawer open when it was taken, not to whichever
        // is open when the cloud learns of it (a draft only once it leaves draft).
        if (std::optional<std::string> open = openSessions_->sessionIdOf(c, deviceId)) {
            order.cashierSessionId = std::move(open);
        } else if (orders::hasText(options.cashierSessionId)) {
            order.cashierSessionId = options.cashierSessionId;
        } else if (order.status != OrderStatus::draft) {
            order.cashierSessionId = openSessions_->bookingSessionIdOf(c, deviceId);
        } else {
            // Each of the four branches sets the session, so the one the order arrived with is not
            // used in any case. A draft with no open drawer and no session in the options is left
            // without one.
            order.cashierSessionId = std::nullopt;
        }
        const db::OrdersDao orders(*clock_);
        // A number that came with the order is kept as sent, without padding, and the day's
        // sequence is not advanced for it.
        if (!orders::hasText(order.orderNumber)) {
            // Inside this transaction: a create that fails takes no number.
            const std::int64_t next = db::OrderNumberSequencesDao{}.nextForDay(
                c, now, [&orders, now](db::Db& d) { return orders.maxOrderNumberOn(d, now); });
            order.orderNumber = formatOrderNumber(next);
        }
        // The JSON object and the text get the same two values: the text goes to the row, the
        // outbox entry and the answer, the object to the event. A change to one must be made to
        // the other as well.
        json["cashierSessionId"] = orders::textOrNull(order.cashierSessionId);
        json["orderNumber"] = orders::textOrNull(order.orderNumber);
        fillMark(text, "cashierSessionId", json["cashierSessionId"]);
        fillMark(text, "orderNumber", json["orderNumber"]);
        orders.insertNew(c, order, text);
        // Logs the first status in the same transaction and without a previous one, so an order
        // and its creation event are stored together.
        statusEvents_.append(c, deviceId, order.id, order.status,
                             {.employeeId = options.employeeId});
        // A draft stays local: its row and status event are written, but nothing is queued for the
        // cloud.
        if (order.status != OrderStatus::draft) {
            enqueueOrderCreate(c, order, text, options.employeeId, options.idempotencyKey);
        }
        // Recorded in the transaction that stores the order, so an answer cannot exist without its
        // order. A new order has version 1.
        recordAnswer(c, options.answer, order, text, 1);
        return Created{std::move(order), std::move(json)};
    };
    auto writing = database_->transaction(std::move(write));
    Created created = co_await std::move(writing);
    if (created.order.status != OrderStatus::draft) {
        kOrderWriteServiceLog.info("order create enqueued order|" + created.order.id +
                                   " (status=" + std::string(enumName(created.order.status)) +
                                   ", employee=" + orNone(options.employeeId) +
                                   ", session=" + orNone(created.order.cashierSessionId) + ")");
    }
    // Sent after the transaction has been awaited, so listeners do not hear of an order that was
    // rolled back.
    OrderedJson announced = objectWithRoomFor(3);
    announced.emplace("order", std::move(created.json));
    announced.emplace("version", 1);
    announced.emplace("deviceId", deviceId);
    announce(WsEventType::orderCreated, std::move(announced));
    co_return OrderWriteResult{std::move(created.order), 1};
}

// ---- items ----

QCoro::Task<void> OrderWriteService::assertStockAvailable(std::vector<OrderItem> items) {
    // Only checks and reserves nothing: stock can change after the call, which is why create and
    // patchItems run the same check inside their own transactions.
    auto check = [this, items = std::move(items)](db::Db& c) { checkStock(c, items); };
    auto checking = database_->run(std::move(check));
    co_await std::move(checking);
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchItems(std::string orderId,
                                                            std::string deviceId,
                                                            std::int64_t expectedVersion,
                                                            std::vector<OrderItem> items,
                                                            ItemsPatchOptions options) {
    const DateTime now = clock_->now();
    // The authorizing employee, when given, takes the place of the acting one in the ownership
    // check: with employee e1 and authorizer m1, it is m1 who must be allowed to touch another
    // waiter's order.
    const std::optional<std::string> actor =
        options.authorizedByEmployeeId ? options.authorizedByEmployeeId : options.employeeId;
    struct Patched {
        OrderWriteResult result;
        OrderedJson json;  // encoded once: the row, the outbox entry and the event share it
    };
    // Nothing when the patch empties the order, which is a cancellation instead.
    auto write = [&, now](db::Db& c) -> std::optional<Patched> {
        // Stock and lock are checked before the order is loaded, so a patch from a device without
        // the lock is refused as a lock problem, whatever state the order is in.
        checkStock(c, items);
        requireLockHolder(c, deviceId, orderId);
        const Order stored = requireOrder(c, orderId);
        assertMayWriteTo(c, stored, actor);
        assertNotAggregator(stored);
        // The incoming items go along because a printed bill still lets through a patch that keeps
        // its items.
        assertNotFrozen(stored, &items);
        // Without a new total the stored one is tested, as it is the total that would remain.
        assertNotBelowPaid(c, stored, options.total.value_or(stored.total));
        // The lines of a draft may be reduced without anyone's authorization.
        if (stored.status != OrderStatus::draft) {
            checkReductionPermission(c, stored.items, items, options.authorizedByEmployeeId);
        }
        // Placed after the guards, so emptying an order needs the same lock, ownership and
        // permission as any other reduction. Nothing has been written up to here.
        if (items.empty()) return std::nullopt;

        Order updated = stored.copyWith([&](Order& o) {
            // The incoming lines are merged with the stored ones instead of replacing them
            // outright, since the stored lines carry the kitchen's progress.
            o.items = mergeKitchenState(items, stored.items);
            if (options.notes) o.note = options.notes;
            // The amounts are taken as sent and not worked out from the items here; one that was
            // left out keeps its stored value, even though the items have changed.
            setIfGiven(o.subtotal, options.subtotal);
            setIfGiven(o.tax, options.tax);
            setIfGiven(o.discount, options.discountAmount);
            setIfGiven(o.total, options.total);
            setIfGiven(o.serviceCharge, options.serviceCharge);
            setIfGiven(o.roomCharge, options.roomCharge);
            setIfGiven(o.deliveryFee, options.deliveryFee);
            o.updatedAt = now;
        });
        OrderedJson json = updated.toJson();
        std::string text = encodeJson(json);
        // The version the terminal based its edit on goes in, and the one that comes back is what
        // the answer, the event and the result carry.
        const std::int64_t version =
            db::OrdersDao(*clock_).updateWithVersion(c, expectedVersion, updated, text);
        if (updated.status != OrderStatus::draft) {
            // Holds only the keys that were given: the payload omits absent ones instead of
            // sending null.
            OrderedJson more = OrderedJson::object();
            if (options.discountPercent) more["discountPercent"] = *options.discountPercent;
            if (options.authorizedByEmployeeId) {
                more["authorizedByEmployeeId"] = *options.authorizedByEmployeeId;
            }
            if (options.cancellationReason)
                more["cancellationReason"] = *options.cancellationReason;
            // Names the order itself as the entry this one depends on, which ties the patch to the
            // order's own outbox entry.
            enqueueOutbox(c, outbox::kOrderItems, orderId, outbox::kPatch,
                          withOrderFirst(text, more), options.idempotencyKey,
                          std::pair<std::string, std::string>(outbox::kOrder, orderId));
        }
        recordAnswer(c, options.answer, updated, text, version);
        return Patched{OrderWriteResult{std::move(updated), version}, std::move(json)};
    };
    auto writing = database_->transaction(std::move(write));
    std::optional<Patched> written = co_await std::move(writing);
    if (!written) {
        // Runs as a separate write after the first transaction, which changed nothing, so the
        // expected version is still the right one to pass. The idempotency key and the answer go
        // along because neither has been used yet.
        auto cancelling = changeStatus(orderId, OrderStatus::cancelled, expectedVersion, deviceId,
                                       {.employeeId = actor,
                                        .idempotencyKey = options.idempotencyKey,
                                        .answer = options.answer,
                                        .cancellationReason = options.cancellationReason});
        co_return co_await std::move(cancelling);
    }
    OrderedJson announced = objectWithRoomFor(5);
    announced.emplace("orderId", orderId);
    announced.emplace("order", std::move(written->json));
    announced.emplace("version", written->result.version);
    announced.emplace("deviceId", deviceId);
    // The event names the acting employee, not the authorizing one who may have been used for the
    // ownership check.
    announced.emplace("employeeId", orders::textOrNull(options.employeeId));
    announce(WsEventType::orderItemsChanged, std::move(announced));
    co_return std::move(written->result);
}

// ---- single fields ----

QCoro::Task<OrderWriteResult> OrderWriteService::patchGuests(FieldPatchTarget target,
                                                             std::int64_t guestCount) {
    return patchField(std::move(target),
                      {std::string(outbox::kOrderGuests),
                       [guestCount](const Order& stored) {
                           // Tested on the order as read in the transaction, so an order finished
                           // by another device in the meantime is refused as well.
                           if (isOrderFinished(stored.status))
                               throw OrderTerminalStateException(stored.id);
                           return stored.copyWith([&](Order& o) { o.guestCount = guestCount; });
                       },
                       {{"guestCount", guestCount}}});
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchLabel(FieldPatchTarget target,
                                                            std::optional<std::string> label) {
    // An absent label clears the stored one and is sent as null. Finished orders are refused, as
    // for the guest count.
    return patchField(std::move(target),
                      {std::string(outbox::kOrderLabel),
                       [label](const Order& stored) {
                           if (isOrderFinished(stored.status))
                               throw OrderTerminalStateException(stored.id);
                           return stored.copyWith([&](Order& o) { o.label = label; });
                       },
                       {{"label", orders::textOrNull(label)}}});
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchNotes(FieldPatchTarget target,
                                                            std::optional<std::string> notes) {
    // An absent note clears the stored one, while patchItems keeps it in that case. There is no
    // test for a finished order here.
    return patchField(std::move(target),
                      {std::string(outbox::kOrderNotes),
                       [notes](const Order& stored) {
                           return stored.copyWith([&](Order& o) { o.note = notes; });
                       },
                       {{"notes", orders::textOrNull(notes)}}});
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchCustomer(FieldPatchTarget target,
                                                               CustomerPatch customer) {
    // Built before the customer is moved into the closure below; afterwards the id could no longer
    // be read. The outbox payload holds only the id, while the contact details go into the stored
    // order.
    OrderedJson keys = {{"customerId", orders::textOrNull(customer.customerId)}};
    return patchField(std::move(target),
                      {std::string(outbox::kOrderCustomer),
                       [customer = std::move(customer)](const Order& stored) {
                           return stored.copyWith([&](Order& o) {
                               o.customerId = customer.customerId;
                               // The contact details belong to the customer: without one they
                               // would be left describing nobody.
                               const bool known = customer.customerId.has_value();
                               // With an id, the name, phone and address are replaced as given, so
                               // a missing one clears the stored value.
                               o.customerName = known ? customer.customerName : std::nullopt;
                               o.customerPhone = known ? customer.customerPhone : std::nullopt;
                               o.customerAddress = known ? customer.customerAddress : std::nullopt;
                           });
                       },
                       std::move(keys)});
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchWaiter(FieldPatchTarget target,
                                                             std::optional<std::string> waiterId) {
    // The ownership check in patchField looks at the waiter stored before this change. Clearing
    // the waiter makes the order one that no employee owns.
    return patchField(std::move(target),
                      {std::string(outbox::kOrderWaiter),
                       [waiterId](const Order& stored) {
                           return stored.copyWith([&](Order& o) { o.waiterId = waiterId; });
                       },
                       {{"waiterId", orders::textOrNull(waiterId)}}});
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchTable(FieldPatchTarget target,
                                                            TablePatch table) {
    // Built as a statement of its own so that the table id is read before the closure takes the
    // patch over by move.
    OrderedJson keys = {{"tableId", table.tableId}, {"orderType", std::string(kDineInWireName)}};
    return patchField(std::move(target), {std::string(outbox::kOrderTable),
                                          [table = std::move(table)](const Order& stored) {
                                              return stored.copyWith([&](Order& o) {
                                                  o.tableId = table.tableId;
                                                  // Only a real table turns the order into a dine-in
                                                  // one; an empty id leaves the order type as it was.
                                                  if (!table.tableId.empty())
                                                      o.orderType = OrderType::dineIn;
                                                  // Charges can differ from table to table, so the new
                                                  // amounts come with the move; those left out keep
                                                  // their stored values. A lower total is still
                                                  // compared with the payments in patchField.
                                                  setIfGiven(o.serviceCharge, table.serviceCharge);
                                                  setIfGiven(o.roomCharge, table.roomCharge);
                                                  setIfGiven(o.total, table.total);
                                              });
                                          },
                                          std::move(keys)});
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchField(FieldPatchTarget target,
                                                            FieldChange change) {
    const DateTime now = clock_->now();
    // Uses target and change by reference, since the event after the transaction needs them too.
    auto write = [&, now](db::Db& c) {
        const Order stored = requireOrder(c, target.orderId);
        assertMayWriteTo(c, stored, target.employeeId);
        assertNotAggregator(stored);
        assertNotFrozen(stored);
        // The shared guards have passed by now; the change may still refuse by throwing, and
        // nothing has been stored yet.
        Order updated = change.apply(stored);
        // Set after apply, so the individual changes need not touch the time.
        updated.updatedAt = now;
        // Uses the total after the change, so a table move that lowers it below the money taken is
        // refused.
        assertNotBelowPaid(c, stored, updated.total);
        std::string text = encodeJson(updated.toJson());
        const std::int64_t version =
            db::OrdersDao(*clock_).updateWithVersion(c, target.expectedVersion, updated, text);
        if (updated.status != OrderStatus::draft) {
            OrderedJson payload = {{"orderId", target.orderId}};
            // Adds the patch's own keys after orderId, for example
            // {"orderId":"o1","guestCount":4}. A patch key named orderId would overwrite the first
            // one.
            payload.update(change.payloadKeys);
            enqueueOutbox(c, change.entityType, target.orderId, outbox::kPatch, payload,
                          target.idempotencyKey,
                          std::pair<std::string, std::string>(outbox::kOrder, target.orderId));
        }
        recordAnswer(c, target.answer, updated, text, version);
        return OrderWriteResult{std::move(updated), version};
    };
    auto writing = database_->transaction(std::move(write));
    OrderWriteResult written = co_await std::move(writing);
    OrderedJson announced = objectWithRoomFor(6);
    announced.emplace("orderId", target.orderId);
    // Encoded from the stored result, which is still needed whole for the return below.
    announced.emplace("order", written.order.toJson());
    announced.emplace("version", written.version);
    announced.emplace("deviceId", target.deviceId);
    announced.emplace("employeeId", orders::textOrNull(target.employeeId));
    announced.emplace("change", change.entityType);
    announce(WsEventType::orderUpdated, std::move(announced));
    co_return written;
}

// ---- releases ----

std::optional<OrderWriteService::TableRelease>
OrderWriteService::releaseTable(db::Db& c, const std::string& orderId, const std::string& tableId,
                                const DateTime& now) const {
    const db::RestaurantTablesDao tables;
    const std::optional<RestaurantTable> table = tables.findById(c, tableId);
    // An unknown or already free table needs no write, no outbox entry and no event; the empty
    // result tells the caller so.
    if (!table || table->status == TableStatus::free) return std::nullopt;
    std::vector<Order> others = db::OrdersDao(*clock_).listByTable(c, tableId);
    // The order being closed can still be in the list, depending on when the caller stores its new
    // status, and must not hold its own table.
    std::erase_if(others, [&](const Order& o) { return o.id == orderId; });
    // Newest first; orders created at the same moment keep the order in which the database
    // returned them.
    std::stable_sort(others.begin(), others.end(), [](const Order& a, const Order& b) {
        return a.createdAt.isAfter(b.createdAt);
    });
    // Read on the same connection just before the update, so the release does not depend on a
    // version the terminal knows.
    const std::int64_t version = tables.currentVersion(c, tableId).value_or(0);
    RestaurantTable next = *table;
    next.updatedAt = now;
    if (others.empty()) {
        // Guests, order and start time describe the party that left, so they are cleared together
        // with the status.
        next.status = TableStatus::free;
        next.currentGuests.reset();
        next.currentOrderId.reset();
        next.occupiedAt.reset();
    } else {
        // The table stays taken by the newest of its other open orders.
        if (table->currentOrderId == others.front().id) return std::nullopt;
        next.status = TableStatus::occupied;
        // With other orders from 10:00 and 10:30 still on the table, the one from 10:30 becomes
        // its current order. Guest count and start time stay as they are.
        next.currentOrderId = others.front().id;
    }
    const std::int64_t newVersion = tables.updateWithVersion(c, version, next);
    const OrderedJson payload = {{"tableId", tableId},
                                 {"status", std::string(enumName(next.status))},
                                 {"currentOrderId", orders::textOrNull(next.currentOrderId)},
                                 {"version", newVersion}};
    // Queued in the caller's transaction with the new version, without an idempotency key and
    // without another entry to depend on.
    enqueueOutbox(c, outbox::kTableStatus, tableId, outbox::kPatch, payload, std::nullopt,
                  std::nullopt);
    // Returned rather than announced, because the transaction is still open; announceTableRelease
    // is meant for the time after it.
    return TableRelease{next.status, next.currentOrderId, newVersion};
}

void OrderWriteService::announceTableRelease(const std::string& tableId,
                                             const TableRelease& release) const {
    // Carries the same four keys as the outbox payload of releaseTable, so both must change
    // together.
    announce(WsEventType::tableStatusChanged,
             {{"tableId", tableId},
              {"status", std::string(enumName(release.status))},
              {"currentOrderId", orders::textOrNull(release.currentOrderId)},
              {"version", release.version}});
}

QCoro::Task<void>
OrderWriteService::releaseReservationForTerminalOrder(std::string deviceId,
                                                      std::optional<std::string> reservationId,
                                                      std::optional<std::string> tableId) {
    // Most of the work is skipped for an order that came from no reservation.
    if (!orders::hasText(reservationId)) co_return;
    struct ReservationChange {
        WsEventType event = WsEventType::reservationStatusChanged;
        Reservation reservation;
    };
    // Declared outside the try block so that the announcement can follow it; it stays empty when
    // nothing was changed.
    std::optional<ReservationChange> change;
    try {
        auto write = [this, id = *reservationId,
                      tableId](db::Db& c) -> std::optional<ReservationChange> {
            const std::optional<Reservation> reservation = db::ReservationsDao{}.findById(c, id);
            if (!reservation) return std::nullopt;
            // With one table or none, the end of the order is the end of the reservation. With
            // more, the other tables may still be in use, so only this table is given back.
            if (reservation->tableIds.size() <= 1) {
                if (auto done = completeReservation(c, *reservation)) {
                    return ReservationChange{WsEventType::reservationStatusChanged,
                                             std::move(*done)};
                }
                return std::nullopt;
            }
            const auto& ids = reservation->tableIds;
            // A table that is missing or does not belong to the reservation changes nothing.
            if (!orders::hasText(tableId) ||
                std::find(ids.begin(), ids.end(), *tableId) == ids.end()) {
                return std::nullopt;
            }
            if (auto shrunk = shrinkReservationTables(c, *reservation, *tableId)) {
                return ReservationChange{WsEventType::reservationTablesChanged, std::move(*shrunk)};
            }
            return std::nullopt;
        };
        auto writing = database_->transaction(std::move(write));
        change = co_await std::move(writing);
    } catch (const std::exception& e) {
        // The order's change already stands; a reservation left open is closed by hand.
        kOrderWriteServiceLog.warning("reservation release failed: reservation " + *reservationId +
                                          " (table " + orNone(tableId) + ")",
                                      e.what());
        co_return;
    }
    // Outside the try block, so an error while announcing is not logged as a failed release.
    if (change) {
        announce(change->event,
                 {{"reservation", change->reservation.toJson()}, {"deviceId", deviceId}});
    }
}

std::optional<Reservation>
OrderWriteService::completeReservation(db::Db& connection, const Reservation& reservation) const {
    static constexpr std::string_view kCompleted = "completed";
    // A reservation whose status does not allow completion, such as one already closed by the
    // rules, is left alone without an error.
    if (!reservationCanTransitionTo(reservation.status, kCompleted)) return std::nullopt;
    std::optional<Reservation> updated = db::ReservationsDao{}.updateStatus(
        connection, reservation.id, std::string(kCompleted), clock_->now());
    if (!updated) return std::nullopt;
    // The key is derived from the id and the status, "r1|completed", so a repeated completion of
    // the same reservation carries the same key.
    enqueueOutbox(connection, outbox::kReservationStatus, reservation.id, outbox::kUpdate,
                  {{"status", std::string(kCompleted)}},
                  reservation.id + "|" + std::string(kCompleted),
                  std::pair<std::string, std::string>(outbox::kReservation, reservation.id));
    return updated;
}

std::optional<Reservation>
OrderWriteService::shrinkReservationTables(db::Db& connection, const Reservation& reservation,
                                           const std::string& tableId) const {
    std::vector<std::string> remaining = reservation.tableIds;
    // Removes every occurrence of the id and keeps the order of the rest, which the key below
    // depends on.
    std::erase(remaining, tableId);
    std::optional<Reservation> updated =
        db::ReservationsDao{}.updateTableIds(connection, reservation.id, remaining, clock_->now());
    if (!updated) return std::nullopt;
    std::string joined;
    for (const std::string& id : remaining) {
        if (!joined.empty()) joined += ",";
        joined += id;
    }
    // The key contains the tables that remain: taking t2 from t1, t2 and t3 gives
    // "r1|tables|t1,t3", and taking t1 next gives "r1|tables|t3". Each step thus has a key of its
    // own.
    enqueueOutbox(connection, outbox::kReservationTables, reservation.id, outbox::kUpdate,
                  {{"tableIds", remaining}}, reservation.id + "|tables|" + joined,
                  std::pair<std::string, std::string>(outbox::kReservation, reservation.id));
    return updated;
}

// ---- guards ----

void OrderWriteService::assertMayWriteTo(db::Db& connection, const Order& order,
                                         const std::optional<std::string>& employeeId,
                                         bool allowForeignOwner) const {
    assertMayWriteToOrder(connection, employeeId, order, allowForeignOwner);
}

void OrderWriteService::assertNotAggregator(const Order& order) {
    // Orders from an aggregator are changed on its side, so the item and field patches here are
    // refused. The code in the JSON lets a terminal recognize the case without reading the text.
    if (!isAggregatorSource(order.source)) return;
    throw StateConflict(
        "Uzum buyurtmasini tahrirlab bo'lmaydi \u2014 tarkibni Uzum o'zi o'zgartiradi.",
        OrderedJson{{"code", "order_aggregator_readonly"}});
}

void OrderWriteService::assertNotFrozen(const Order& order,
                                        const std::vector<OrderItem>* incomingItems) {
    // Only the waiting-for-payment status freezes an order; finished orders are not stopped by
    // this guard.
    if (order.status != OrderStatus::paymentWaiting) return;
    // The bill is printed: only the kitchen's fired amounts may still move.
    if (incomingItems && frozenPatchKeepsItems(order.items, *incomingItems)) return;
    throw StateConflict("Hisob cheki chiqarilgan \u2014 buyurtma muzlagan. Avval "
                        "\"Ochish\" tugmasi bilan qaytadan oching.",
                        OrderedJson{{"code", "order_frozen"}});
}

void OrderWriteService::assertNotBelowPaid(db::Db& connection, const Order& order,
                                           double newTotal) const {
    // Money already taken sets the lower limit for the total; giving some back goes through a
    // return after the order is completed, as the message says.
    if (totalKeepsPaid(newTotal, paidAmountsOf(connection, order.id))) return;
    throw StateConflict(
        "Buyurtma bo'yicha olingan puldan kam qilib bo'lmaydi \u2014 qaytarish uchun buyurtmani "
        "yakunlab, qaytarish oynasidan foydalaning.",
        OrderedJson{{"code", "order_below_paid"}});
}

std::vector<double> OrderWriteService::paidAmountsOf(db::Db& connection,
                                                     const std::string& orderId) const {
    std::vector<double> amounts;
    // One amount for each payment, not their sum: the money rule receives the list and does the
    // comparison. An order without payments gives an empty list.
    for (const Payment& payment : db::PaymentsDao{}.listByOrder(connection, orderId))
        amounts.push_back(payment.amount);
    return amounts;
}

void OrderWriteService::requireLockHolder(db::Db& connection, const std::string& deviceId,
                                          const std::string& orderId) const {
    const std::optional<db::OrderLockRow> lock =
        db::OrderLocksDao(*clock_).currentHolder(connection, orderId);
    if (!lock) throw OrderLockRequired(orderId);
    // The lock belongs to a device, not to a person, so the same employee on a second device is
    // refused too. The name is looked up now because the exception leaves the database worker.
    if (lock->deviceId != deviceId) {
        throw OrderLockHeldByOther(orderId, lock->deviceId, lock->employeeId,
                                   lockHolderName(connection, lock->employeeId), lock->expiresAt);
    }
}

void OrderWriteService::checkStock(db::Db& connection, const std::vector<OrderItem>& items) const {
    // Per product in order of first appearance: a weighed line asks for its weight.
    std::vector<std::pair<std::string, double>> asked;
    for (const OrderItem& item : items) {
        // A weight, when present, is used instead of the quantity, even if it is 0.
        const double amount = item.weight ? *item.weight : static_cast<double>(item.quantity);
        const auto it = std::find_if(asked.begin(), asked.end(), [&](const auto& entry) {
            return entry.first == item.productId;
        });
        if (it == asked.end()) {
            asked.emplace_back(item.productId, amount);
        } else {
            // Lines of one product are added up, because each could fit by itself: with 2.5 in
            // stock, lines of 2 and 1 ask for 3 and are refused.
            it->second += amount;
        }
    }
    std::vector<std::string> ids;
    ids.reserve(asked.size());
    for (const auto& entry : asked)
        ids.push_back(entry.first);
    // Asks for all products in one call, each id once.
    const auto tracked = db::ProductsDao().trackedStock(connection, ids);
    for (const auto& [productId, requested] : asked) {
        const auto it = tracked.find(productId);
        // A product missing from the result is not stock-tracked and can be ordered in any amount.
        if (it == tracked.end()) continue;
        // A tracked product without a recorded amount counts as having none, so any positive
        // request for it is refused.
        const double available = it->second.value_or(0.0);
        // Asking for exactly what is there passes. The first product over its limit, in the order
        // of the items, is the one reported.
        if (requested > available) throw StockExceededException(productId, requested, available);
    }
}

// ---- shared steps ----

Order OrderWriteService::requireOrder(db::Db& connection, const std::string& orderId) const {
    std::optional<Order> order = db::OrdersDao(*clock_).findById(connection, orderId);
    // Callers can use the result without a test: a missing order ends their transaction with this
    // error.
    if (!order) throw db::StateError("Order " + orderId + " not found");
    return std::move(*order);
}

void OrderWriteService::enqueueOrderCreate(db::Db& connection, const Order& order,
                                           const std::string& orderText,
                                           const std::optional<std::string>& employeeId,
                                           const std::optional<std::string>& idempotencyKey) const {
    std::optional<std::pair<std::string, std::string>> parent;
    // An order taken in a drawer session depends on the entry that opens that session; without a
    // session it depends on nothing.
    if (orders::hasText(order.cashierSessionId)) {
        parent.emplace(outbox::kSessionOpen, *order.cashierSessionId);
    }
    db::OutboxEnqueueOptions entry{.idempotencyKey = idempotencyKey};
    if (parent) {
        entry.dependencyType = parent->first;
        entry.dependencyId = parent->second;
    }
    db::OutboxDao(*clock_).enqueue(connection, outbox::kOrder, order.id, outbox::kCreate,
                                   withEmployee(orderText, employeeId), entry);
}

void OrderWriteService::enqueueOutbox(
    db::Db& connection, std::string_view entityType, const std::string& entityId,
    std::string_view operation, const OrderedJson& payload,
    const std::optional<std::string>& idempotencyKey,
    const std::optional<std::pair<std::string, std::string>>& parent) const {
    // Encodes the payload and passes it to the overload that takes text, so the entry itself is
    // built in one place.
    enqueueOutbox(connection, entityType, entityId, operation, encodeJson(payload), idempotencyKey,
                  parent);
}

void OrderWriteService::enqueueOutbox(
    db::Db& connection, std::string_view entityType, const std::string& entityId,
    std::string_view operation, std::string payloadText,
    const std::optional<std::string>& idempotencyKey,
    const std::optional<std::pair<std::string, std::string>>& parent) const {
    // The idempotency key may be absent; type and id of the dependency are set together or not at
    // all.
    db::OutboxEnqueueOptions options{.idempotencyKey = idempotencyKey};
    if (parent) {
        options.dependencyType = parent->first;
        options.dependencyId = parent->second;
    }
    db::OutboxDao(*clock_).enqueue(connection, entityType, entityId, operation, payloadText,
                                   options);
}

void OrderWriteService::recordAnswer(db::Db& c, const std::shared_ptr<AnswerInWrite>& answer,
                                     const Order& order, const std::string& orderText,
                                     std::int64_t version) {
    // Callers without a stored answer pass null, and one without a compose function has nothing to
    // record.
    if (!answer || !answer->compose) return;
    if (!orderText.empty()) {
        storeComposedAnswer(c, answer, orderText, version);
        return;
    }
    // Reached when the caller has no encoded order at hand; the callers that do have one avoid
    // this second encoding.
    storeComposedAnswer(c, answer, encodeJson(order.toJson()), version);
}

void OrderWriteService::announce(WsEventType type, OrderedJson payload) const {
    // The namespace is needed: inside the class the plain name finds this method and hides the
    // free function.
    kelmor::announce(bus_, type, std::move(payload));
}

QCoro::Task<void> OrderWriteService::checkMayWrite(Order order,
                                                   std::optional<std::string> employeeId) {
    // Leaves allowForeignOwner at false, so the check is as strict as the one the patches run. A
    // later write must check again, since the order can change in between.
    auto checking = assertMayWriteToOrder(*database_, std::move(employeeId), std::move(order));
    co_await std::move(checking);
}

}  // namespace kelmor
