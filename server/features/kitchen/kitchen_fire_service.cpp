/*
 * Turns an order's unsent amounts and queued cancellations into kitchen tickets. A fire operation
 * loads the order with its pending rows, gathers routing and names, lets the dispatch build the
 * jobs, writes marks and ticket rows in one transaction, and publishes last, after that write has
 * been awaited. recordRemovedItems feeds this path: it queues the cancellation rows that a later
 * load returns as pending. The dispatch works on a snapshot, so fire lays its result onto the
 * order as stored at write time instead of saving the snapshot back.
 */
#include "server/features/kitchen/kitchen_fire_service.h"

#include "core/enums/order_type.h"
#include "core/rules/kitchen_item_status.h"
#include "core/utils/logger.h"
#include "core/utils/text.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/kds_groups_dao.h"
#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/kitchen_print_jobs_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/product_printer_groups_dao.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/database_printer_group_store.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/stored_kitchen_tickets.h"
#include "server/features/kitchen/order_display_names.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace kelmor {

namespace {

const Logger kKitchenFireServiceLog{"kitchen_fire"};

// The row's id is not carried over, so whoever marks rows as printed must take the ids from the
// rows themselves, with idsOf.
CancelledKitchenItem fromRow(const db::KitchenCancellationRow& row) {
    return {.productId = row.productId,
            .productName = row.productName,
            .quantity = row.quantity,
            .weight = row.weight,
            .variantName = row.variantName,
            .note = row.note,
            .reason = row.reason};
}

// Callers pass the same loaded rows the tickets were built from. A cancellation queued after that
// load is therefore not among the ids and is not marked as printed by mistake.
std::vector<std::string> idsOf(const std::vector<db::KitchenCancellationRow>& rows) {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const db::KitchenCancellationRow& row : rows)
        ids.push_back(row.id);
    return ids;
}

// For the log: values "a" and "b" give "[a, b]", and no values give "[]".
std::string listText(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + values[i];
    return out + "]";
}

// A group "bar" with printers p1 and p2 reads "[bar->[p1, p2]]"; a group without printers still
// shows, as "bar->[]".
std::string groupsText(const std::vector<PrinterGroup>& groups) {
    std::vector<std::string> parts;
    for (const PrinterGroup& group : groups)
        parts.push_back(group.name + "->" + listText(group.printerIds()));
    return listText(parts);
}

// Gives text such as "{p1: [g1, g2], p2: []}". The map is sorted by product id, so the same
// bindings read the same in each log line.
std::string bindingsText(const std::map<std::string, std::vector<std::string>, std::less<>>& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [productId, groupIds] : map) {
        out += (first ? "" : ", ") + productId + ": " + listText(groupIds);
        first = false;
    }
    return out + "}";
}

// A job without a target printer adds an empty string instead of being skipped, so the list has
// one entry per job.
std::vector<std::string> targetsOf(const std::vector<PrintJob>& jobs) {
    std::vector<std::string> out;
    for (const PrintJob& job : jobs)
        out.push_back(job.targetPrinterId.value_or(""));
    return out;
}

// Where the products of an order go: their printer groups, and those a kitchen display shows.
struct Bindings {
    db::GroupIdsByProduct printers;
    // Product ids, not group ids; a product is in here when at least one of its display groups is
    // active.
    std::set<std::string, std::less<>> displays;
};

// A missing weight and a weight of zero mean the same here: the line is handled by count.
bool weighed(const OrderItem& item) {
    return item.weight.value_or(0.0) > 0;
}

// The fired state the dispatch gave `stamped`, laid onto the line as stored now: its status
// and stamp follow from what it holds now, so a kitchen board's change made meanwhile stays.
OrderItem restamp(const OrderItem& current, const OrderItem& stamped, double amount,
                  const DateTime& at) {
    // The status helpers are given only the direction of the change: 2.5 becomes 1, -0.5 becomes
    // -1 and 0 stays 0.
    const std::int64_t sign = amount > 0 ? 1 : (amount < 0 ? -1 : 0);
    return current.copyWith([&](OrderItem& line) {
        line.firedQuantity = stamped.firedQuantity;
        line.firedWeight = stamped.firedWeight;
        // Both helpers are given current.itemStatus, the status before this fire. By the time the
        // stamp is worked out, line.itemStatus already holds the new status, so reading it there
        // would decide the stamp from the wrong one.
        line.itemStatus = std::string(kitchenStatusAfterFire(sign, current.itemStatus));
        line.createdAt = kitchenFiredAtAfterFire(sign, at, current.createdAt, current.itemStatus);
    });
}

// The stored rows of an order's tickets, written with what they tell the kitchen.
std::vector<db::NewKitchenPrintJob> ticketRowsOf(const std::vector<PrintJob>& jobs,
                                                 const Order& order, const DateTime& queuedAt) {
    // The rows are built before the transaction starts, so the write closure carries finished rows
    // and needs neither the jobs nor the order.
    std::vector<db::NewKitchenPrintJob> rows;
    rows.reserve(jobs.size());
    for (const PrintJob& job : jobs)
        rows.push_back(StoredKitchenTickets::rowOf(job, order.id, order.orderNumber, queuedAt));
    return rows;
}

// Opens no transaction of its own. It must be called inside the caller's, which is what ties the
// ticket rows to the printed marks.
void storeTickets(db::Db& c, const std::vector<db::NewKitchenPrintJob>& rows) {
    const db::KitchenPrintJobsDao dao;
    for (const db::NewKitchenPrintJob& row : rows)
        dao.add(c, row);
}

}  // namespace

OrderedJson KitchenFireResult::toJson() const {
    OrderedJson out = OrderedJson::object();
    // jobs is the number of tickets, while unbound and fired are lists.
    out["jobs"] = jobs;
    out["unbound"] = unbound;
    out["fired"] = fired;
    return out;
}

// What one read of the database yields: the order and its cancellations that are not yet printed.
struct KitchenFireService::Loaded {
    Order order;
    std::vector<db::KitchenCancellationRow> pending;
};

// An empty newId function is replaced by newUuid here, so the other methods can call newId_
// without checking it. The clock is kept as a plain pointer and is not owned.
KitchenFireService::KitchenFireService(std::shared_ptr<db::AppDatabase> database,
                                       std::shared_ptr<EventBus> bus, GroupLoader loadGroups,
                                       IdSource newId, const Clock& clock)
    : database_(std::move(database)), bus_(std::move(bus)), loadGroups_(std::move(loadGroups)),
      newId_(newId ? std::move(newId) : IdSource(&newUuid)), clock_(&clock) {}

// The switch has no default branch, so a compiler that checks enum switches can point out a type
// added later. Until it gets a label, such a type falls through to its enum name.
std::string KitchenFireService::orderTypeLabel(OrderType type) {
    switch (type) {
        case OrderType::dineIn: return "Zalda";
        case OrderType::takeaway: return "Olib ketish";
        case OrderType::delivery: return "Yetkazish";
        case OrderType::kiosk: return "Kiosk";
    }
    return std::string(enumName(type));
}

// Both reads happen in one closure, so the order and its pending rows come from the same database
// access. An unknown order throws StateError from there, before any ticket is built.
QCoro::Task<KitchenFireService::Loaded> KitchenFireService::load(std::string orderId) const {
    auto read = [orderId](db::Db& c) {
        std::optional<Order> order = db::OrdersDao{}.findById(c, orderId);
        if (!order) throw db::StateError("Order " + orderId + " not found");
        return Loaded{std::move(*order),
                      db::KitchenCancellationsDao{}.listPendingByOrder(c, orderId)};
    };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

// Collects everything the dispatch needs to know beyond the order itself. The order may come
// without lines, as the cancellation paths pass it; the products to route are then those of the
// cancellations alone.
QCoro::Task<KitchenDispatchInput>
KitchenFireService::prepare(const Order& order, std::vector<CancelledKitchenItem> cancellations,
                            std::optional<std::string> requestedBy, DateTime firedAt) const {
    // The set filters duplicates while the vector keeps the order of first sight. Lines A, B, A
    // with cancellations B, C ask for the bindings of A, B, C, each once. Cancelled products are
    // needed too, since their line may be gone from the order.
    std::vector<std::string> productIds;
    std::set<std::string, std::less<>> seen;
    for (const OrderItem& item : order.items)
        if (seen.insert(item.productId).second) productIds.push_back(item.productId);
    for (const CancelledKitchenItem& item : cancellations)
        if (seen.insert(item.productId).second) productIds.push_back(item.productId);

    KitchenDispatchInput in;
    auto readBindings = [productIds](db::Db& c) {
        Bindings read;
        read.printers = db::ProductPrinterGroupsDao{}.groupIdsForProducts(c, productIds);
        // Only active display groups count. A product bound solely to inactive ones is left out of
        // displays, just like a product with no display binding.
        std::set<std::string, std::less<>> shown;
        for (const db::KdsGroupRow& group : db::KdsGroupsDao{}.listAll(c))
            if (group.active) shown.insert(group.id);
        for (const auto& [productId, groupIds] :
             db::ProductKdsGroupsDao{}.groupIdsForProducts(c, productIds)) {
            // A product shown by several active groups is inserted repeatedly, which the set
            // reduces to one entry.
            for (const std::string& groupId : groupIds)
                if (shown.contains(groupId)) read.displays.insert(productId);
        }
        return read;
    };
    auto binding = database_->run(std::move(readBindings));
    Bindings bindings = co_await std::move(binding);
    in.bindings = std::move(bindings.printers);
    in.displayBound = std::move(bindings.displays);
    auto loading = loadGroups_();
    in.groups = co_await std::move(loading);

    // The table is looked up once and first, because both the place name and the waiter's name
    // draw on it.
    const OrderDisplayNames names(database_);
    auto finding = names.findTable(order.tableId);
    const std::optional<RestaurantTable> table = co_await std::move(finding);
    auto placing = names.placeName(table);
    in.placeName = co_await std::move(placing);
    // requestedBy is passed as a copy here, because it is still needed for the input below, where
    // it is moved away.
    auto naming = names.waiterName(table, order.waiterId, requestedBy);
    in.waiterName = co_await std::move(naming);

    // The id function itself is handed over, not one id, so that each job can draw its own.
    in.nextJobId = newId_;
    in.firedAt = firedAt;
    in.order = order;
    in.orderNumber = order.orderNumber;
    // The input holds the type twice: the enum's name, and the label meant for people.
    in.orderType = std::string(enumName(order.orderType));
    in.orderTypeLabel = orderTypeLabel(order.orderType);
    in.cancellations = std::move(cancellations);
    in.requestedBy = std::move(requestedBy);
    co_return in;
}

// Emits one event per job, in the order of the jobs, and nothing for an empty list. Call it only
// after the transaction that stores the tickets has been awaited; otherwise a printer could be
// told of a ticket that is not on disk.
void KitchenFireService::publish(const std::vector<PrintJob>& jobs) const {
    for (const PrintJob& job : jobs)
        bus_->emitEvent(WsEventType::printRequested, job.toJson());
}

// If the transaction fails, the exception leaves through its co_await, so neither the events nor a
// result follow.
QCoro::Task<KitchenFireResult> KitchenFireService::fire(std::string orderId,
                                                        std::optional<std::string> message,
                                                        std::optional<std::string> requestedBy) {
    auto loading = load(orderId);
    const Loaded loaded = co_await std::move(loading);
    // Taken once and used for both the tickets and the line stamps, so the two agree. The later
    // printedAt belongs to the printed marks and the stored ticket rows.
    const DateTime firedAt = clock_->now();
    std::vector<CancelledKitchenItem> cancellations;
    for (const db::KitchenCancellationRow& row : loaded.pending)
        cancellations.push_back(fromRow(row));

    auto preparing = prepare(loaded.order, std::move(cancellations), requestedBy, firedAt);
    KitchenDispatchInput in = co_await std::move(preparing);
    // A given message wins over the order's note, even when it is an empty string. The note is
    // used only when no message was passed, and a note of nothing but spaces sets no message.
    if (message) {
        in.message = std::move(message);
    } else if (loaded.order.note) {
        const std::string_view note = trimWhitespace(*loaded.order.note);
        if (!note.empty()) in.message = std::string(note);
    }
    const KitchenDispatchResult dispatched = dispatch_.buildDispatch(in);
    kKitchenFireServiceLog.info(
        "fire order=" + orderId + " items=" + std::to_string(loaded.order.items.size()) +
        " groups=" + groupsText(in.groups) + " bindings=" + bindingsText(in.bindings) + " jobs=" +
        listText(targetsOf(dispatched.jobs)) + " unbound=" + listText(dispatched.unbound));

    // fired stays empty for now; it is known only once the stamps have met the order as stored.
    KitchenFireResult result{.jobs = static_cast<std::int64_t>(dispatched.jobs.size()),
                             .unbound = dispatched.unbound};
    // All three must be empty to skip the write. A pending cancellation whose product leads to no
    // printer yields no job, yet its row still has to be marked, or each later fire would pick it
    // up again.
    if (dispatched.fired.empty() && loaded.pending.empty() && dispatched.jobs.empty())
        co_return result;

    // Pairs each fired line, as the dispatch left it with its new fired amounts, with the amount
    // that was sent. The amount is kept because its sign decides the status in restamp.
    std::map<std::string, std::pair<OrderItem, double>, std::less<>> stamps;
    for (const auto& [itemId, amount] : dispatched.fired) {
        for (const OrderItem& item : dispatched.order.items)
            if (item.id == itemId) stamps.try_emplace(itemId, item, amount);
    }
    // The ids of the rows loaded at the start, whether or not a job came out of them.
    const std::vector<std::string> printed = idsOf(loaded.pending);
    const DateTime printedAt = clock_->now();
    // The tickets are stored with the stamps: an answered fire always has them on disk.
    const std::vector<db::NewKitchenPrintJob> tickets =
        ticketRowsOf(dispatched.jobs, loaded.order, printedAt);
    // The closure owns copies of everything it uses, so it depends on no local variable of this
    // coroutine.
    auto record = [orderId, stamps, printed, firedAt, printedAt, tickets](db::Db& c) {
        // Collects the lines that really got a stamp. If lines a and b were fired but b was
        // removed from the order meanwhile, only a is returned as fired, while the ticket already
        // built for b is stored and published all the same.
        std::vector<std::string> stamped;
        if (!stamps.empty()) {
            auto change = [&](const Order& current) -> std::optional<std::vector<OrderItem>> {
                // Starts from the items as stored now and replaces only lines with a stamp.
                // Writing back the loaded snapshot instead would undo edits made since the load.
                std::vector<OrderItem> items = current.items;
                for (OrderItem& item : items) {
                    const auto stamp = stamps.find(item.id);
                    if (stamp == stamps.end()) continue;
                    item = restamp(item, stamp->second.first, stamp->second.second, firedAt);
                    stamped.push_back(item.id);
                }
                // None of the fired lines exists any more, so there is no changed list to hand
                // back.
                if (stamped.empty()) return std::nullopt;
                return items;
            };
            db::OrdersDao{}.mutateItems(c, orderId, change);
        }
        // Runs even without stamps, since a fire may consist of cancellations alone.
        db::KitchenCancellationsDao{}.markPrinted(c, printed, printedAt);
        storeTickets(c, tickets);
        return stamped;
    };
    auto recording = database_->transaction(std::move(record));
    result.fired = co_await std::move(recording);
    publish(dispatched.jobs);
    co_return result;
}

// Compares the two states of an order by line id and queues what the kitchen was sent but should
// no longer make. Lines that exist only in `after` are not looked at, as they have nothing to
// cancel. Nothing is printed here; the return value is the number of rows queued.
QCoro::Task<int> KitchenFireService::recordRemovedItems(Order after, Order before,
                                                        std::optional<std::string> reason) {
    std::vector<db::NewKitchenCancellation> queued;
    for (const OrderItem& previous : before.items) {
        // Stays null when the line was removed altogether, which below counts as nothing kept.
        const OrderItem* updated = nullptr;
        for (const OrderItem& item : after.items)
            if (item.id == previous.id) updated = &item;

        db::NewKitchenCancellation cancellation{.orderId = after.id,
                                                .itemId = previous.id,
                                                .productId = previous.productId,
                                                .productName = previous.productName,
                                                .variantName = previous.variantName,
                                                .note = previous.note,
                                                .reason = reason};
        // Weighed since it was sent by count: the same food, now with its weight.
        if (previous.pendingWeigh && !weighed(previous) && updated && weighed(*updated)) continue;
        // By weight: 1.5 sent and 1.0 kept queues 0.5, a removed line queues the full 1.5, and a
        // line raised to 2.0 queues nothing. The quantity is fixed at 1 because the weight carries
        // the amount.
        if (weighed(previous)) {
            const double sent = firedWeightOf(previous);
            if (sent <= 0) continue;
            const double kept = updated ? updated->weight.value_or(0.0) : 0.0;
            if (sent <= kept) continue;
            cancellation.quantity = 1;
            cancellation.weight = sent - kept;
        } else {
            // By count, measured against what was sent and not against the old quantity. With 5
            // sent and 3 left, 2 are queued. With 5 ordered but only 3 sent, lowering the line to
            // 4 queues nothing, since the kitchen never heard of the other two.
            const std::int64_t pieces = previous.firedQuantity;
            if (pieces < 1) continue;
            if (updated && updated->quantity >= pieces) continue;
            cancellation.quantity = pieces - (updated ? updated->quantity : 0);
        }
        // An id is drawn only here, after every check that could skip the line.
        cancellation.id = newId_();
        queued.push_back(std::move(cancellation));
    }
    if (queued.empty()) co_return 0;

    // All rows go into one transaction, so an edit that removes several lines queues all of its
    // cancellations or none. The clock pointer is copied in so that the closure does not need the
    // service itself.
    auto add = [queued, clock = clock_](db::Db& c) {
        const db::KitchenCancellationsDao cancellations(*clock);
        for (const db::NewKitchenCancellation& cancellation : queued)
            cancellations.add(c, cancellation);
    };
    auto adding = database_->transaction(std::move(add));
    co_await std::move(adding);
    const int count = static_cast<int>(queued.size());
    kKitchenFireServiceLog.info("queued " + std::to_string(count) +
                                " cancelled fired item(s) for order " + after.id);
    co_return count;
}

// Prints only the cancellations already queued and leaves the order's lines as they are, so fired
// stays empty in the result. With nothing pending it returns zero jobs before routing or writing
// anything.
QCoro::Task<KitchenFireResult>
KitchenFireService::fireQueuedCancellations(std::string orderId,
                                            std::optional<std::string> requestedBy) {
    auto loading = load(orderId);
    const Loaded loaded = co_await std::move(loading);
    if (loaded.pending.empty()) co_return KitchenFireResult{};
    const DateTime firedAt = clock_->now();
    std::vector<CancelledKitchenItem> cancellations;
    for (const db::KitchenCancellationRow& row : loaded.pending)
        cancellations.push_back(fromRow(row));

    // Without its lines nothing of the order itself is sent or stamped.
    const Order header = loaded.order.copyWith([](Order& o) { o.items.clear(); });
    auto preparing = prepare(header, std::move(cancellations), requestedBy, firedAt);
    const KitchenDispatchInput in = co_await std::move(preparing);
    const KitchenDispatchResult dispatched = dispatch_.buildDispatch(in);

    // One time serves both the printed marks and the stored tickets. The marks are written even
    // when no job came out, so rows without a printer do not stay pending.
    const DateTime printedAt = clock_->now();
    auto mark = [ids = idsOf(loaded.pending), at = printedAt,
                 tickets = ticketRowsOf(dispatched.jobs, loaded.order, printedAt)](db::Db& c) {
        db::KitchenCancellationsDao{}.markPrinted(c, ids, at);
        storeTickets(c, tickets);
    };
    auto marking = database_->transaction(std::move(mark));
    co_await std::move(marking);
    publish(dispatched.jobs);
    kKitchenFireServiceLog.info("immediate cancel fire order=" + orderId +
                                " pending=" + std::to_string(loaded.pending.size()) +
                                " jobs=" + std::to_string(dispatched.jobs.size()));
    co_return KitchenFireResult{.jobs = static_cast<std::int64_t>(dispatched.jobs.size()),
                                .unbound = dispatched.unbound};
}

// Tells the kitchen to drop everything it was sent for this order, together with the cancellations
// still waiting. Only pending rows are marked and tickets stored; the order's lines and their
// fired amounts are not changed.
QCoro::Task<KitchenFireResult>
KitchenFireService::fireOrderCancellation(std::string orderId,
                                          std::optional<std::string> requestedBy,
                                          std::optional<std::string> reason) {
    auto loading = load(orderId);
    const Loaded loaded = co_await std::move(loading);
    const DateTime firedAt = clock_->now();
    std::vector<CancelledKitchenItem> cancellations;
    for (const OrderItem& item : loaded.order.items) {
        // A line that was never sent needs no cancellation.
        if (item.firedQuantity < 1) continue;
        // The weight that was sent goes before the line's present weight: 0.8 sent and 1.2 now
        // cancels 0.8. The present weight is used only if no fired weight is stored. A result of
        // zero or less is dropped, leaving a cancellation by count.
        std::optional<double> weight = item.firedWeight ? item.firedWeight : item.weight;
        if (weight.value_or(0.0) <= 0) weight.reset();
        cancellations.push_back({.productId = item.productId,
                                 .productName = item.productName,
                                 .quantity = item.firedQuantity,
                                 .weight = weight,
                                 .variantName = item.variantName,
                                 .note = item.note,
                                 .reason = reason});
    }
    // Pieces taken off the order earlier but not yet announced join the same dispatch.
    for (const db::KitchenCancellationRow& row : loaded.pending)
        cancellations.push_back(fromRow(row));
    if (cancellations.empty()) {
        kKitchenFireServiceLog.fine("cancel fire skipped \xE2\x80\x94 no fired/pending items for " +
                                    orderId);
        co_return KitchenFireResult{};
    }
    // Counted now, because the list is moved into prepare below and the log line still needs the
    // number.
    const std::size_t count = cancellations.size();

    const Order header = loaded.order.copyWith([](Order& o) { o.items.clear(); });
    auto preparing = prepare(header, std::move(cancellations), requestedBy, firedAt);
    KitchenDispatchInput in = co_await std::move(preparing);
    // Set after prepare, which does not know whether it serves a whole order's cancellation or
    // single lines.
    in.cancellationMessage = kOrderCancelledMessage;
    const KitchenDispatchResult dispatched = dispatch_.buildDispatch(in);

    // Lines that were fired but now lead to no printer give no job; with no pending rows either,
    // there is nothing to write and the transaction is skipped.
    if (!loaded.pending.empty() || !dispatched.jobs.empty()) {
        const DateTime printedAt = clock_->now();
        auto mark = [ids = idsOf(loaded.pending), at = printedAt,
                     tickets = ticketRowsOf(dispatched.jobs, loaded.order, printedAt)](db::Db& c) {
            db::KitchenCancellationsDao{}.markPrinted(c, ids, at);
            storeTickets(c, tickets);
        };
        auto marking = database_->transaction(std::move(mark));
        co_await std::move(marking);
    }
    publish(dispatched.jobs);
    kKitchenFireServiceLog.info("cancel fire order=" + orderId +
                                " pending=" + std::to_string(count) +
                                " jobs=" + std::to_string(dispatched.jobs.size()));
    co_return KitchenFireResult{.jobs = static_cast<std::int64_t>(dispatched.jobs.size()),
                                .unbound = dispatched.unbound};
}

// Each call of the returned function builds a new service with its own group store. The captured
// pointers keep the database and the bus alive as long as the factory exists, and the loader holds
// the store for as long as the service needs it.
KitchenFireFactory kitchenFireFactory(std::shared_ptr<db::AppDatabase> database,
                                      std::shared_ptr<EventBus> bus) {
    return [database, bus]() -> std::shared_ptr<KitchenFire> {
        auto groups = std::make_shared<DatabasePrinterGroupStore>(database);
        return std::make_shared<KitchenFireService>(database, bus,
                                                    [groups] { return groups->all(); });
    };
}

}  // namespace kelmor
