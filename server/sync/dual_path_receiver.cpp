/*
 * Cloud events enter through onEvent, which drops echoes and queues the rest under the key of
 * their record; one runChain coroutine per key takes them in turn through handle and apply to the
 * applier for their type. The order, table and PIN appliers compare a version or time with the
 * stored one before writing, while the payment one writes outright. Only an event reported as
 * applied is put back on the bus. subscription_ is the started flag that onEvent, runChain and
 * handle share, and an entry in chains_ means that a chain is running for that key, even when its
 * queue is empty.
 */
#include "server/sync/dual_path_receiver.h"

#include "core/enums/enum_traits.h"
#include "core/enums/order_status.h"
#include "core/enums/table_status.h"
#include "core/models/order.h"
#include "core/models/order_item.h"
#include "core/models/payment.h"
#include "core/models/restaurant_table.h"
#include "core/models/user.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "core/ws/ws_message.h"
#include "local_db/src/dao/cloud_order_versions_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/payments_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/event_bus.h"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <utility>

namespace kelmor {

namespace {

const Logger kDualPathLog{"dual_path"};

// A missing member and one of another type both read as none, so "orderId": 7 counts as no id at
// all and the callers skip the event instead of throwing.
std::optional<std::string> dualPathText(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A number with a fraction is accepted and cut toward zero, so 7.0 and 7.9 both read as 7. A
// version sent as text gives none and is then handled like an absent one.
std::optional<std::int64_t> dualPathInteger(const OrderedJson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return std::nullopt;
}

// The member names, and the cloud's own words for the same states. Anything else is refused:
// a table must never read free because the cloud sent a word this build does not know.
TableStatus dualPathTableStatus(const std::string& text) {
    // Member names are tried before the cloud's words. The throw at the end comes before any write
    // of the table, and handle logs it and drops the event, so the stored status stays as it was.
    if (std::optional<TableStatus> member = enumFromName<TableStatus>(text)) return *member;
    if (text == "AVAILABLE") return TableStatus::free;
    if (text == "OCCUPIED" || text == "UNAVAILABLE") return TableStatus::occupied;
    if (text == "RESERVED") return TableStatus::reserved;
    throw std::invalid_argument("Unknown TableStatus " + text);
}

// The record an event is about, so that its events apply in arrival order; "" for none.
std::string dualPathChainKey(const std::string& type, const std::optional<OrderedJson>& payload) {
    if (!payload) return {};
    // These three and order.statusChanged share the "order:" prefix, so a status change of order
    // 12 waits behind an update of order 12 that is still being written. A payment is keyed by its
    // own id and not by its order's, so it may run beside changes to that order.
    if (type == "order.created" || type == "order.updated" || type == "order.itemsChanged") {
        const auto order = payload->find("order");
        if (order != payload->end() && order->is_object()) {
            if (auto id = dualPathText(*order, "id")) return "order:" + *id;
        }
        return {};
    }
    if (type == "order.statusChanged") {
        if (auto id = dualPathText(*payload, "orderId")) return "order:" + *id;
    } else if (type == "payment.completed") {
        const auto payment = payload->find("payment");
        if (payment != payload->end() && payment->is_object()) {
            if (auto id = dualPathText(*payment, "id")) return "payment:" + *id;
        }
    } else if (type == "table.statusChanged") {
        if (auto id = dualPathText(*payload, "tableId")) return "table:" + *id;
    } else if (type == "employee.pinChanged") {
        if (auto id = dualPathText(*payload, "employeeId")) return "employee:" + *id;
    }
    // Events without a usable id, and types not named above, share the empty key and so run one
    // after another among themselves. The prefixes keep an order and a table with the same id in
    // separate chains.
    return {};
}

// Carried out of the transaction so that the skip is logged after it has ended. The id is copied
// here because the order itself is moved into the transaction's lambda.
struct DualPathOrderOutcome {
    bool applied = false;
    std::string orderId;
    std::int64_t appliedVersion = 0;  // the cloud version already applied, when skipped
    std::int64_t cloudVersion = 0;
};

// There are three results: applied, stale with skippedAt set, and neither, which means that the
// table does not exist here. Only the stale one is logged.
struct DualPathTableOutcome {
    bool applied = false;
    std::optional<std::int64_t> skippedAt;  // the stored version that made it stale
};

}  // namespace

// The status service is built from deps_, so deps_ has to stay declared before statusEvents_ in
// the class. The database pointer is dereferenced here and must not be null.
DualPathReceiver::DualPathReceiver(DualPathReceiverDeps deps)
    : deps_(std::move(deps)), statusEvents_(*deps_.database, *deps_.clock) {}

void DualPathReceiver::start() {
    if (subscription_) return;
    subscription_ = deps_.bus->listen(this, [this](const WsMessage& message) { onEvent(message); });
    kDualPathLog.info("dual-path receiver started (device=" + deps_.deviceId + ")");
}

// Returns without waiting for the event under way: that one may still finish its write, but handle
// no longer announces it. The queues are emptied and not erased, because a running chain finds its
// own entry again and removes it when it ends.
QCoro::Task<void> DualPathReceiver::stop() {
    if (subscription_) QObject::disconnect(subscription_);
    subscription_ = {};
    for (auto& [key, queue] : chains_)
        queue.clear();
    co_return;
}

// Every entry stands for a running chain, hence the one added to its queue: a chain with two
// events waiting counts as 3. After stop() the count falls to 0 only once the events under way are
// done.
std::size_t DualPathReceiver::pending() const {
    std::size_t count = 0;
    for (const auto& [key, queue] : chains_)
        count += queue.size() + 1;  // the one under way is no longer queued
    return count;
}

void DualPathReceiver::onEvent(const WsMessage& message) {
    if (!subscription_) return;
    if (message.type != "cloud.event.received" || !message.payload) return;
    const auto event = message.payload->find("event");
    if (event == message.payload->end() || !event->is_object()) return;
    std::optional<std::string> type = dualPathText(*event, "type");
    if (!type) return;

    // The event's own sequence number wins, and the envelope's fills in only when the event
    // carries none. An event whose payload is not an object is still queued, but apply then
    // answers false and nothing is written or sent.
    PendingEvent pendingEvent{*type, std::nullopt, dualPathInteger(*event, "lsn")};
    if (!pendingEvent.lsn) pendingEvent.lsn = message.lsn;
    const auto payload = event->find("payload");
    if (payload != event->end() && payload->is_object()) pendingEvent.payload = *payload;

    // A payload without a text deviceId never equals this server's id, so it is handled as a
    // foreign change.
    if (pendingEvent.payload && dualPathText(*pendingEvent.payload, "deviceId") == deps_.deviceId) {
        kDualPathLog.fine("echo from self (" + *type + ") — skip");
        return;
    }
    const std::string key = dualPathChainKey(pendingEvent.type, pendingEvent.payload);
    // The event has to be queued before runChain starts, since the coroutine runs at once up to
    // its first suspension and would erase an empty chain. try_emplace reports a fresh entry only
    // when no chain runs for the key, which keeps it to one coroutine per record.
    auto [chain, fresh] = chains_.try_emplace(key);
    chain->second.push_back(std::move(pendingEvent));
    // A chain that already runs takes the event when the ones before it are done.
    if (fresh) runChain(weak_from_this(), key);
}

// Static, with the weak pointer and the key taken by value, because the coroutine outlives the
// call in onEvent and possibly the receiver too. The entry is looked up anew on each turn, as the
// map may have changed during the await.
QCoro::Task<void> DualPathReceiver::runChain(std::weak_ptr<DualPathReceiver> weak,
                                             std::string key) {
    for (;;) {
        PendingEvent next;
        {
            std::shared_ptr<DualPathReceiver> self = weak.lock();
            if (!self) co_return;
            auto chain = self->chains_.find(key);
            if (chain == self->chains_.end()) co_return;
            // Erasing the entry is what lets the next event of this record start a new chain, so
            // it must happen on the way out and not while an event is being handled.
            if (chain->second.empty() || !self->subscription_) {
                self->chains_.erase(chain);
                co_return;
            }
            next = std::move(chain->second.front());
            chain->second.pop_front();
        }
        std::shared_ptr<DualPathReceiver> self = weak.lock();
        if (!self) co_return;
        QCoro::Task<void> handling = self->handle(std::move(next));
        // handle takes its own strong reference as it starts, so this one is given up before the
        // wait. The chain by itself then never keeps the receiver alive between events.
        self.reset();
        co_await std::move(handling);
    }
}

QCoro::Task<void> DualPathReceiver::handle(PendingEvent event) {
    std::shared_ptr<DualPathReceiver> keep = shared_from_this();
    try {
        // apply gets a copy of the payload, because the original is needed below for the message
        // to the terminals.
        QCoro::Task<bool> applying = apply(event.type, event.payload, event.lsn);
        const bool applied = co_await std::move(applying);
        // The second test covers a stop() during the write: the data is stored but nobody is told.
        // Past this line the payload is certain to exist, since apply answers false without one.
        if (!applied || !subscription_) co_return;
        OrderedJson payload = *event.payload;
        // Terminals hear that a PIN changed, never the hash or the lookup value of the new one.
        payload.erase("pinHash");
        payload.erase("pinLookup");
        payload["fromCloud"] = true;
        WsMessage message;
        message.type = event.type;
        message.payload = WsPayload(std::move(payload));
        message.lsn = event.lsn;
        deps_.bus->emitMessage(message);
    } catch (...) {
        // Failures end here so that the chain goes on with the events behind this one. The failed
        // event is logged and not queued again.
        const std::string error = currentExceptionText();
        kDualPathLog.warning("apply " + event.type + " failed: " + error, error);
    }
}

QCoro::Task<bool> DualPathReceiver::apply(std::string type, std::optional<OrderedJson> payload,
                                          std::optional<std::int64_t> lsn) {
    if (!payload) co_return false;
    // The chosen applier's task is kept here so that all types share the one await below. A type
    // without an applier leaves it empty and answers false, so it is not passed on to the
    // terminals either.
    std::optional<QCoro::Task<bool>> handler;
    if (type == "order.created" || type == "order.updated" || type == "order.itemsChanged") {
        handler.emplace(applyOrderUpsert(std::move(*payload)));
    } else if (type == "order.statusChanged") {
        handler.emplace(applyOrderStatus(std::move(*payload), lsn));
    } else if (type == "payment.completed") {
        handler.emplace(applyPayment(std::move(*payload)));
    } else if (type == "table.statusChanged") {
        handler.emplace(applyTableStatus(std::move(*payload)));
    } else if (type == "employee.pinChanged") {
        handler.emplace(applyEmployeePinChanged(std::move(*payload)));
    }
    if (handler) {
        QCoro::Task<bool> running = std::move(*handler);
        co_return co_await std::move(running);
    }
    kDualPathLog.fine("cloud event " + type + " — no handler, ignoring");
    co_return false;
}

// The result follows the cloud's order. With cloud lines A and B and local lines B and C it is A,
// then B merged, then C. Lines match by id alone, and the cloud ids are collected in the first
// pass so that the second can tell which local lines are left over.
std::vector<OrderItem> DualPathReceiver::unionItems(const std::vector<OrderItem>& cloud,
                                                    const std::vector<OrderItem>& local) {
    std::vector<OrderItem> merged;
    merged.reserve(cloud.size() + local.size());
    std::set<std::string> cloudIds;
    for (const OrderItem& item : cloud) {
        cloudIds.insert(item.id);
        const OrderItem* mine = nullptr;
        for (const OrderItem& candidate : local) {
            if (candidate.id == item.id) {
                mine = &candidate;
                break;
            }
        }
        if (!mine) {
            merged.push_back(item);
            continue;
        }
        OrderItem kept = item;
        // The local ordered quantity only fills a gap, while the fields below are taken from the
        // local line whatever the cloud sent: with firedQuantity 0 from the cloud and 2 here, the
        // merged line keeps 2.
        if (!kept.orderedQuantity) kept.orderedQuantity = mine->orderedQuantity;
        kept.firedQuantity = mine->firedQuantity;
        kept.firedWeight = mine->firedWeight;
        kept.readyQuantity = mine->readyQuantity;
        kept.itemStatus = mine->itemStatus;
        kept.createdAt = mine->createdAt;
        merged.push_back(std::move(kept));
    }
    for (const OrderItem& item : local) {
        if (!cloudIds.contains(item.id)) merged.push_back(item);
    }
    return merged;
}

QCoro::Task<bool> DualPathReceiver::applyOrderUpsert(OrderedJson payload) {
    const auto orderJson = payload.find("order");
    if (orderJson == payload.end() || !orderJson->is_object()) co_return false;
    Order cloud = Order::fromJson(*orderJson);
    // An order without a version counts as version 1, so it is applied only while no version of 1
    // or higher is recorded for it, and a repeat of it is skipped.
    const std::int64_t cloudVersion = dualPathInteger(payload, "version").value_or(1);
    const Clock* clock = deps_.clock;
    // One transaction: the check against the cloud version last applied, the union with the
    // local lines, the write (which raises the local version when the content changed, so a
    // terminal holding the old one gets a conflict) and the new record of the cloud version.
    auto write = [cloud = std::move(cloud), cloudVersion, clock](db::Db& c) {
        const db::CloudOrderVersionsDao versions;
        const db::OrdersDao orders(*clock);
        DualPathOrderOutcome outcome{.orderId = cloud.id, .cloudVersion = cloudVersion};
        // Equal counts as seen: with 5 recorded, versions 4 and 5 are skipped and 6 is written. An
        // order never recorded has no value here and goes through.
        if (std::optional<std::int64_t> seen = versions.applied(c, cloud.id);
            seen && *seen >= cloudVersion) {
            outcome.appliedVersion = *seen;
            return outcome;
        }
        Order order = cloud;
        if (std::optional<Order> existing = orders.findById(c, cloud.id))
            order.items = unionItems(cloud.items, existing->items);
        orders.upsert(c, order);
        versions.recordApplied(c, order.id, cloudVersion);
        outcome.applied = true;
        return outcome;
    };
    QCoro::Task<DualPathOrderOutcome> writing = deps_.database->transaction(std::move(write));
    const DualPathOrderOutcome outcome = co_await std::move(writing);
    if (!outcome.applied) {
        kDualPathLog.fine("order " + outcome.orderId + " cloud v" +
                          std::to_string(outcome.appliedVersion) + " >= cloud v" +
                          std::to_string(outcome.cloudVersion) + " — skip");
    }
    co_return outcome.applied;
}

// An unknown target status throws, whereas an unknown previous one is stored as draft, because
// only the target decides the order's new state.
QCoro::Task<bool> DualPathReceiver::applyOrderStatus(OrderedJson payload,
                                                     std::optional<std::int64_t> lsn) {
    const std::optional<std::string> orderId = dualPathText(payload, "orderId");
    const std::optional<std::string> toText = dualPathText(payload, "toStatus");
    if (!orderId || !toText) co_return false;
    const std::optional<OrderStatus> to = enumFromName<OrderStatus>(*toText);
    if (!to) throw std::invalid_argument("Unknown OrderStatus " + *toText);
    StatusEventOptions options;
    if (std::optional<std::string> fromText = dualPathText(payload, "fromStatus"))
        options.fromStatus = enumFromName<OrderStatus>(*fromText).value_or(OrderStatus::draft);
    options.employeeId = dualPathText(payload, "employeeId");
    options.cloudLsn = lsn;

    // A status change and the order change it came with share one cloud version, so only a
    // strictly older one is stale.
    if (const std::optional<std::int64_t> version = dualPathInteger(payload, "version")) {
        // With 5 recorded, a status change at 5 is appended and one at 4 is skipped. This method
        // does not record the version itself: doing so would make the order change that carries
        // the same 5 look already applied to applyOrderUpsert.
        const std::string id = *orderId;
        auto readSeen = [id](db::Db& c) { return db::CloudOrderVersionsDao{}.applied(c, id); };
        QCoro::Task<std::optional<std::int64_t>> reading = deps_.database->run(readSeen);
        const std::optional<std::int64_t> seen = co_await std::move(reading);
        if (seen && *seen > *version) {
            kDualPathLog.fine("order_status " + id + " cloud v" + std::to_string(*seen) +
                              " > cloud v" + std::to_string(*version) + " — skip");
            co_return false;
        }
    }
    const std::string device = dualPathText(payload, "deviceId").value_or("cloud");
    QCoro::Task<OrderStatusEventRecord> appending =
        statusEvents_.append(device, *orderId, *to, options);
    co_await std::move(appending);
    co_return true;
}

// There is no version to compare, so a payment delivered twice is upserted twice and announced
// twice. An unreadable payment throws before the transaction is opened.
QCoro::Task<bool> DualPathReceiver::applyPayment(OrderedJson payload) {
    const auto paymentJson = payload.find("payment");
    if (paymentJson == payload.end() || !paymentJson->is_object()) co_return false;
    Payment payment = Payment::fromJson(*paymentJson);
    auto write = [payment = std::move(payment)](db::Db& c) {
        db::PaymentsDao{}.upsert(c, payment);
    };
    QCoro::Task<void> writing = deps_.database->transaction(std::move(write));
    co_await std::move(writing);
    co_return true;
}

QCoro::Task<bool> DualPathReceiver::applyTableStatus(OrderedJson payload) {
    const std::optional<std::string> tableId = dualPathText(payload, "tableId");
    const std::optional<std::string> statusText = dualPathText(payload, "status");
    if (!tableId || !statusText) co_return false;
    const std::optional<std::int64_t> version = dualPathInteger(payload, "version");
    // Present: the cloud's order of the table, null clearing it; absent: the local one stays.
    std::optional<std::optional<std::string>> currentOrder;
    // Any value that is not text counts as null here, so a number clears the table's order as
    // well.
    if (const auto it = payload.find("currentOrderId"); it != payload.end())
        currentOrder =
            it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    const DateTime now = deps_.clock->now();
    auto write = [id = *tableId, text = *statusText, version, currentOrder, now](db::Db& c) {
        const db::RestaurantTablesDao tables;
        DualPathTableOutcome outcome;
        // With version 7 stored, 7 is skipped and 8 is written. Without a version in the event, or
        // without a stored one, nothing is compared and the change goes through.
        if (version) {
            if (std::optional<std::int64_t> stored = tables.currentVersion(c, id);
                stored && *stored >= *version) {
                outcome.skippedAt = stored;
                return outcome;
            }
        }
        std::optional<RestaurantTable> table = tables.findById(c, id);
        if (!table) return outcome;
        // The status is read only after the stale and unknown-table exits, so an unknown word
        // throws just for a change that would otherwise be written.
        const TableStatus status = dualPathTableStatus(text);
        RestaurantTable updated = table->copyWith([&](RestaurantTable& t) {
            t.status = status;
            if (currentOrder) t.currentOrderId = *currentOrder;
            t.updatedAt = now;
        });
        tables.upsert(c, updated, version.value_or(0));
        outcome.applied = true;
        return outcome;
    };
    QCoro::Task<DualPathTableOutcome> writing = deps_.database->transaction(std::move(write));
    const DualPathTableOutcome outcome = co_await std::move(writing);
    if (outcome.skippedAt) {
        kDualPathLog.fine("table " + *tableId + " v" + std::to_string(*outcome.skippedAt) +
                          " >= cloud v" + std::to_string(*version) + " — skip");
    }
    co_return outcome.applied;
}

QCoro::Task<bool> DualPathReceiver::applyEmployeePinChanged(OrderedJson payload) {
    const std::optional<std::string> employeeId = dualPathText(payload, "employeeId");
    if (!employeeId) co_return false;
    const std::optional<std::string> pinHash = dualPathText(payload, "pinHash");
    std::optional<DateTime> incoming;
    if (std::optional<std::string> at = dualPathText(payload, "pinUpdatedAt"))
        incoming = DateTime::tryParseIso(*at);
    enum class PinOutcome { unknown, stale, written };
    auto write = [id = *employeeId, pinHash, incoming](db::Db& c) {
        const db::UsersDao users;
        std::optional<User> user = users.findById(c, id);
        if (!user) return PinOutcome::unknown;
        const std::optional<DateTime>& local = user->pinUpdatedAt;
        // Both times are needed to call a change stale, and an equal time is stale too, so a
        // repeated delivery is not written again. If either is missing or the incoming one is
        // unreadable, the change is written.
        if (local && incoming && !incoming->isAfter(*local)) return PinOutcome::stale;
        users.updatePinHash(c, id, pinHash, incoming);
        return PinOutcome::written;
    };
    QCoro::Task<PinOutcome> writing = deps_.database->transaction(std::move(write));
    const PinOutcome outcome = co_await std::move(writing);
    if (outcome == PinOutcome::unknown) {
        kDualPathLog.fine("pinChanged for unknown employee " + *employeeId + " — skip");
    } else if (outcome == PinOutcome::stale) {
        kDualPathLog.fine("pinChanged " + *employeeId + " not newer — skip");
    }
    co_return outcome == PinOutcome::written;
}

}  // namespace kelmor
