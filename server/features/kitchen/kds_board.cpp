#include "server/features/kitchen/kds_board.h"

#include "core/models/restaurant_table.h"
#include "core/models/room.h"
#include "core/models/user.h"
#include "core/rules/kitchen_item_status.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/kds_stop_acks_dao.h"
#include "local_db/src/dao/kitchen_cancellations_dao.h"
#include "local_db/src/dao/orders_dao.h"
#include "local_db/src/dao/product_kds_groups_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/dao/rooms_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"
#include "local_db/src/database/processor_share.h"
#include "server/core/services/profile_cache.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace kelmor {
namespace kds {

namespace {

const Logger kKdsBoardLog{"kds_board"};

// Compact JSON, any text that is not UTF-8 replaced rather than refused: a board must not fail
// on one stored order.
std::string dumpJson(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

constexpr std::int64_t kDefaultTargetMinutes = 20;

std::int64_t targetMinutes(const std::optional<OrderedJson>& settings, const char* key) {
    if (!settings || !settings->is_object()) return kDefaultTargetMinutes;
    const auto it = settings->find(key);
    if (it == settings->end()) return kDefaultTargetMinutes;
    std::int64_t minutes = -1;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        minutes = it->get<std::int64_t>();
    } else if (it->is_number()) {
        const double truncated = std::trunc(it->get<double>());
        // A number beyond any sensible target is as unusable as a negative one.
        if (truncated >= 0 && truncated < 1e9) minutes = static_cast<std::int64_t>(truncated);
    }
    return minutes < 0 ? kDefaultTargetMinutes : minutes;
}

OrderedJson kitchenTargets(const ProfileCache* profiles) {
    std::optional<OrderedJson> settings;
    try {
        if (profiles) settings = profiles->readSettings();
    } catch (const std::exception& e) {
        kKdsBoardLog.warning(std::string("settings read failed: ") + e.what());
    }
    return OrderedJson{
        {"dineIn", targetMinutes(settings, "kitchenTargetMinutesDineIn")},
        {"takeaway", targetMinutes(settings, "kitchenTargetMinutesTakeaway")},
        {"delivery", targetMinutes(settings, "kitchenTargetMinutesDelivery")},
    };
}

using OrderPtr = std::shared_ptr<const Order>;

// ---- on the database reader ----

// How many boards an entry may go unused before it is dropped: monitors with other windows
// see other orders, and none of them should make the others decode again.
constexpr std::uint64_t kKeepPasses = 64;

// The decoded orders of recent boards, each with the stored text it was decoded from: a row
// is decoded again only when its text or cloud marks differ, so what a board reads is always
// what is stored. Also remembers which completed orders still have unready fired lines, by
// row stamp (a rewritten row has a new rowid or version).
class StoredOrders {
public:
    // One pass per board.
    void beginPass() { ++pass_; }

    OrderPtr get(const db::StoredOrderView& row) {
        db::shareProcessor();
        const auto it = orders_.find(row.id);
        if (it != orders_.end() && it->second.rawJson == row.rawJson &&
            it->second.cloudLsn == row.cloudLsn && it->second.reconciledAt == row.reconciledAt) {
            it->second.seen = pass_;
            return it->second.order;
        }
        auto order = std::make_shared<const Order>(db::OrdersDao::decodeStored(row));
        Decoded entry{.rawJson = std::string(row.rawJson),
                      .cloudLsn = row.cloudLsn,
                      .reconciledAt = row.reconciledAt,
                      .order = order,
                      .seen = pass_};
        if (it != orders_.end()) {
            it->second = std::move(entry);
        } else {
            orders_.emplace(std::string(row.id), std::move(entry));
        }
        return order;
    }

    // The completed orders updated since `since` that the kitchen may still have work on, in
    // the order they are read: those with an unready fired line, and those in `pending`. Only
    // the rows written since the last pass are looked into.
    std::vector<std::string> openCompleted(db::Db& c, const DateTime& since,
                                           const std::set<std::string, std::less<>>& pending) {
        const std::int64_t from = since.epochSeconds();
        std::vector<Completed> read;
        read.reserve(completed_.size() + completed_.size() / 4 + 256);
        // What boards of wider windows read before this one starts stays for them, as far back
        // as the widest window reaches.
        std::size_t last = 0;
        for (; last < completed_.size() && completed_[last].updatedAt < from; ++last) {
            if (completed_[last].updatedAt >= from - kWidestWindowHours * 3600)
                read.push_back(std::move(completed_[last]));
        }
        const std::size_t before = read.size();
        std::vector<std::int64_t> unknown;
        // Thousands of rows a pass on a busy day: they come in the order the last pass read
        // them, so each is matched against the next one kept rather than looked up. A row
        // passed over was rewritten or is no longer a completed order; a row not matched is
        // new or rewritten.
        auto match = [&](const db::OrderRowStamp& stamp) {
            const std::size_t idHash = std::hash<std::string_view>{}(stamp.id);
            while (last < completed_.size() && !completed_[last].is(stamp, idHash) &&
                   completed_[last].readBefore(stamp)) {
                ++last;
            }
            if (last < completed_.size() && completed_[last].is(stamp, idHash)) {
                read.push_back(std::move(completed_[last++]));
                // Its lines were never read if the read of them failed in an earlier pass.
                if (!read.back().checked) unknown.push_back(stamp.rowid);
                return;
            }
            read.push_back(Completed{.id = std::string(stamp.id),
                                     .idHash = idHash,
                                     .rowid = stamp.rowid,
                                     .version = stamp.version,
                                     .updatedAt = stamp.updatedAt});
            unknown.push_back(stamp.rowid);
        };
        try {
            db::OrdersDao{}.visitCompletedStampsSince(c, since, match);
        } catch (...) {
            // Part of what was kept is moved out: all of it is read again next time.
            completed_.clear();
            throw;
        }
        completed_ = std::move(read);

        const std::vector<std::int64_t> unready = db::OrdersDao{}.withUnreadyFiredLines(c, unknown);
        std::vector<std::string> open;
        for (auto entry = completed_.begin() + static_cast<std::ptrdiff_t>(before);
             entry != completed_.end(); ++entry) {
            if (!entry->checked) {
                entry->unready = std::binary_search(unready.begin(), unready.end(), entry->rowid);
                entry->checked = true;
            }
            if (entry->unready || (!pending.empty() && pending.contains(entry->id)))
                open.push_back(entry->id);
        }
        return open;
    }

    void endPass() {
        auto stale = [this](const auto& entry) { return entry.second.seen + kKeepPasses < pass_; };
        std::erase_if(orders_, stale);
    }

private:
    struct Decoded {
        std::string rawJson;
        std::optional<std::int64_t> cloudLsn;
        std::optional<DateTime> reconciledAt;
        OrderPtr order;
        std::uint64_t seen = 0;
    };
    // A completed order's row as last read, with what its lines told.
    struct Completed {
        std::string id;
        std::size_t idHash = 0;
        std::int64_t rowid = 0;
        std::int64_t version = 0;
        std::int64_t updatedAt = 0;
        bool checked = false;  // whether `unready` was read
        bool unready = false;

        // The id is known by its hash: a row number given again to another order with the same
        // version and update second would also need the same hash of its id.
        bool is(const db::OrderRowStamp& row, std::size_t rowIdHash) const {
            return rowid == row.rowid && version == row.version && updatedAt == row.updatedAt &&
                   idHash == rowIdHash;
        }
        // In the order of the index the rows are read by.
        bool readBefore(const db::OrderRowStamp& row) const {
            if (updatedAt != row.updatedAt) return updatedAt < row.updatedAt;
            if (version != row.version) return version < row.version;
            return std::string_view(id) < row.id;
        }
    };
    // Looked up once per row of every board: hashed, as the ids share their long prefixes.
    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const {
            return std::hash<std::string_view>{}(id);
        }
    };
    std::unordered_map<std::string, Decoded, IdHash, std::equal_to<>> orders_;
    std::vector<Completed> completed_;  // in the order last read, oldest update first
    std::uint64_t pass_ = 0;
};

struct BoardQuery {
    GroupSet selected;
    std::string deviceId;
    DateTime firedSince;
    DateTime stopSince;
};

// One order the board shows, as read.
struct Shown {
    OrderPtr order;
    std::int64_t version = 0;
    DateTime firedAt;
    std::vector<db::KitchenCancellationRow> cancellations;  // pending, oldest first
};

// The tables, rooms and staff the names on the board come from: read whole, so kept whole
// until their table is written.
struct TableDirectory {
    TableNumbers numbers;
    std::map<std::string, RestaurantTable, std::less<>> tables;
    bool anyRoom = false;
};
using NameMap = std::map<std::string, std::string, std::less<>>;

struct BoardRead {
    std::vector<Shown> entries;
    ProductGroups groups;
    std::shared_ptr<const TableDirectory> tables;  // never null once read
    std::shared_ptr<const NameMap> roomNames;      // never null once read
    std::shared_ptr<const NameMap> staffNames;     // never null once read
};

// What one table of the database gives, kept until the table may have changed: written through
// this connection (its change stamp moved) or by another one (the file's data version moved).
// On the reader, which never writes, that is after any commit to the file; reading these small
// tables again costs the board far less than telling which table a commit wrote.
template <class T> class KeptRead {
public:
    template <class Read> std::shared_ptr<const T> get(db::Db& c, const char* table, Read read) {
        const std::uint64_t stamp = c.changeStamp(table);
        db::Statement version = c.prepare("PRAGMA data_version");
        version.step();
        const std::int64_t dataVersion = version.int64At(0);
        if (!value_ || stamp != stamp_ || dataVersion != dataVersion_) {
            value_ = std::make_shared<const T>(read(c));
            stamp_ = stamp;
            dataVersion_ = dataVersion;
        }
        return value_;
    }

private:
    std::shared_ptr<const T> value_;
    std::uint64_t stamp_ = 0;
    std::int64_t dataVersion_ = 0;
};

struct KeptNames {
    KeptRead<TableDirectory> tables;
    KeptRead<NameMap> rooms;
    KeptRead<NameMap> staff;
};

struct Candidate {
    OrderPtr order;
    std::int64_t version = 0;
};

std::vector<std::string> distinctProductIds(const std::vector<Candidate>& candidates) {
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const Candidate& candidate : candidates) {
        for (const OrderItem& item : candidate.order->items) {
            if (seen.insert(item.productId).second) ids.push_back(item.productId);
        }
    }
    return ids;
}

// Whether the board shows the order and from when; the items it shows are the order's kitchen
// items, derived again only when the order's wire is built.
std::optional<Shown> classify(const Candidate& candidate,
                              std::vector<db::KitchenCancellationRow> cancellations,
                              const DateTime& firedSince, const ProductGroups& groups,
                              const GroupSet& selected, bool stopAcknowledged) {
    const Order& order = *candidate.order;
    const bool cancelled = order.status == OrderStatus::cancelled;
    if (cancelled && stopAcknowledged) return std::nullopt;
    bool anyMine = false;
    std::optional<DateTime> firedAt;
    for (const OrderItem& item : order.items) {
        if (!isFiredToKitchen(item) || !isKitchenWork(groups, item.productId)) continue;
        anyMine = anyMine || isMine(groups, item.productId, selected);
        if (item.createdAt && (!firedAt || item.createdAt->isBefore(*firedAt)))
            firedAt = *item.createdAt;
    }
    const bool mineCancellation =
        std::any_of(cancellations.begin(), cancellations.end(),
                    [&](const auto& row) { return isMine(groups, row.productId, selected); });
    const bool stop = mineCancellation || (cancelled && anyMine);
    if (!anyMine && !stop) return std::nullopt;
    if (!firedAt) firedAt = order.createdAt;
    if (!stop && firedAt->isBefore(firedSince)) return std::nullopt;
    return Shown{.order = candidate.order,
                 .version = candidate.version,
                 .firedAt = *firedAt,
                 .cancellations = std::move(cancellations)};
}

// The candidate orders: the active ones created in the window, newest first, the cancelled ones
// updated within the stop time, then the completed ones updated in the window that the kitchen
// may still have work on. An order met again keeps its first place and takes the later record.
// The candidates in board order. An order met again keeps its first place and takes the later
// record.
class Candidates {
public:
    void collect(Candidate candidate) {
        if (const auto it = position_.find(candidate.order->id); it != position_.end()) {
            list_[it->second] = std::move(candidate);
        } else {
            position_.emplace(candidate.order->id, list_.size());
            list_.push_back(std::move(candidate));
        }
    }
    void collect(std::vector<Candidate> more) {
        for (Candidate& candidate : more)
            collect(std::move(candidate));
    }
    std::vector<Candidate> take() { return std::move(list_); }

private:
    std::vector<Candidate> list_;
    std::map<std::string, std::size_t, std::less<>> position_;
};

// The active orders created in the window, newest first, then the cancelled ones updated within
// the stop time.
std::vector<Candidate> readOpenCandidates(db::Db& c, const BoardQuery& q, StoredOrders& stored) {
    const db::OrdersDao orders;
    Candidates candidates;
    auto visit = [&](const db::StoredOrderView& row) {
        if (OrderPtr order = stored.get(row))
            candidates.collect(Candidate{.order = order, .version = row.version});
    };
    orders.visitActiveCreatedSince(c, q.firedSince, visit);
    orders.visitCancelledUpdatedSince(c, q.stopSince, visit);
    return candidates.take();
}

// The completed orders updated in the window that the kitchen may still have work on.
std::vector<Candidate> readCompletedCandidates(db::Db& c, const BoardQuery& q,
                                               StoredOrders& stored) {
    const std::vector<std::string> open = stored.openCompleted(
        c, q.firedSince, db::KitchenCancellationsDao{}.orderIdsPendingForKds(c, q.stopSince));
    std::map<std::string, Candidate, std::less<>> completed;
    db::OrdersDao{}.visitByIds(c, open, [&](const db::StoredOrderView& row) {
        if (OrderPtr order = stored.get(row)) {
            completed.insert_or_assign(std::string(row.id),
                                       Candidate{.order = order, .version = row.version});
        }
    });
    std::vector<Candidate> read;
    for (const std::string& id : open) {
        if (auto it = completed.find(id); it != completed.end())
            read.push_back(std::move(it->second));
    }
    return read;
}

// All of the board's reads, from one snapshot of the file: the candidates, then a fixed number
// of statements whatever their count. They run on the database reader, where they hold up no
// write; one hop rather than several, as each hop waits for the event loop to take its answer.
BoardRead readBoard(db::Db& c, const BoardQuery& q, StoredOrders& stored, KeptNames& names) {
    stored.beginPass();
    Candidates found;
    found.collect(readOpenCandidates(c, q, stored));
    found.collect(readCompletedCandidates(c, q, stored));
    std::vector<Candidate> candidates = found.take();
    stored.endPass();
    const db::ProductKdsGroupsDao bindings;
    BoardRead read;
    read.groups = bindings.groupIdsForProducts(c, distinctProductIds(candidates));
    std::erase_if(candidates, [&](const Candidate& candidate) {
        return candidate.order->status == OrderStatus::completed &&
               allFiredReady(*candidate.order, read.groups);
    });

    std::vector<std::string> ids;
    std::vector<std::string> cancelledIds;
    for (const Candidate& candidate : candidates) {
        ids.push_back(candidate.order->id);
        if (candidate.order->status == OrderStatus::cancelled)
            cancelledIds.push_back(candidate.order->id);
    }
    std::map<std::string, std::vector<db::KitchenCancellationRow>, std::less<>> pending;
    std::vector<std::string> missingProducts;
    for (db::KitchenCancellationRow& row :
         db::KitchenCancellationsDao{}.listForKds(c, ids, q.stopSince)) {
        if (!read.groups.contains(row.productId) &&
            std::find(missingProducts.begin(), missingProducts.end(), row.productId) ==
                missingProducts.end()) {
            missingProducts.push_back(row.productId);
        }
        pending[row.orderId].push_back(std::move(row));
    }
    // A removed line's product may be on no remaining item: its bindings still say which
    // boards must see the stop.
    read.groups.merge(bindings.groupIdsForProducts(c, missingProducts));
    const std::set<std::string> acked =
        db::KdsStopAcksDao{}.ackedOrderIds(c, q.deviceId, cancelledIds);

    for (const Candidate& candidate : candidates) {
        std::vector<db::KitchenCancellationRow> rows;
        if (auto it = pending.find(candidate.order->id); it != pending.end())
            rows = std::move(it->second);
        std::optional<Shown> entry = classify(candidate, std::move(rows), q.firedSince, read.groups,
                                              q.selected, acked.contains(candidate.order->id));
        if (entry) read.entries.push_back(std::move(*entry));
    }

    bool anyTable = false;
    bool anyWaiter = false;
    for (const Shown& entry : read.entries) {
        anyTable = anyTable || (entry.order->tableId && !entry.order->tableId->empty());
        anyWaiter = anyWaiter || (entry.order->waiterId && !entry.order->waiterId->empty());
    }
    static const auto kNoTables = std::make_shared<const TableDirectory>();
    static const auto kNoNames = std::make_shared<const NameMap>();
    read.tables = kNoTables;
    read.roomNames = kNoNames;
    read.staffNames = kNoNames;
    if (anyTable) {
        read.tables = names.tables.get(c, "restaurant_tables", [](db::Db& c) {
            TableDirectory directory;
            for (RestaurantTable& table : db::RestaurantTablesDao{}.listAll(c)) {
                directory.numbers[table.id] = table.number;
                directory.anyRoom = directory.anyRoom || table.roomId.has_value();
                directory.tables.emplace(table.id, std::move(table));
            }
            return directory;
        });
        if (read.tables->anyRoom) {
            read.roomNames = names.rooms.get(c, "rooms", [](db::Db& c) {
                NameMap rooms;
                for (const Room& room : db::RoomsDao{}.listActive(c))
                    rooms[room.id] = room.name;
                return rooms;
            });
        }
    }
    if (anyWaiter) {
        read.staffNames = names.staff.get(c, "users", [](db::Db& c) {
            NameMap staff;
            for (const User& user : db::UsersDao{}.listAll(c))
                staff[user.id] = user.name;
            return staff;
        });
    }
    return read;
}

std::optional<std::string> placeNameOf(const BoardRead& read, const Order& order) {
    if (!order.tableId) return std::nullopt;
    const auto table = read.tables->tables.find(*order.tableId);
    if (table == read.tables->tables.end()) return std::nullopt;
    if (table->second.roomId) {
        if (const auto room = read.roomNames->find(*table->second.roomId);
            room != read.roomNames->end()) {
            return room->second + " -> " + table->second.placeName();
        }
    }
    return table->second.placeName();
}

std::optional<std::string> waiterNameOf(const BoardRead& read, const Order& order) {
    if (order.waiterId) {
        if (const auto it = read.staffNames->find(*order.waiterId); it != read.staffNames->end())
            return it->second;
    }
    if (order.tableId) {
        if (const auto it = read.tables->tables.find(*order.tableId);
            it != read.tables->tables.end())
            return it->second.waiterName;
    }
    return std::nullopt;
}

// Everything an order's wire shows but the time elapsed since it was fired.
struct WireInputs {
    OrderPtr order;  // a decoded order never changes: a changed row is a new one
    std::int64_t version = 0;
    std::optional<std::int64_t> tableNumber;
    std::optional<std::string> placeName;
    std::optional<std::string> waiterName;
    std::vector<std::vector<std::string>> itemGroups;  // of each item's product, in item order
    std::vector<db::KitchenCancellationRow> cancellations;
    bool operator==(const WireInputs&) const = default;
};

// An order's wire, encoded once for every selection of groups: the only part that depends on
// the selection, each item's "routing", is left out and added by each answer, as is the
// closing "elapsedSeconds".
struct EncodedWire {
    WireInputs inputs;
    std::string head;  // up to and including `"items":[`
    struct Item {
        std::string before;  // up to and including `"routing":`
        std::string after;
        std::vector<std::string> groups;  // the item's product's groups
    };
    std::vector<Item> items;
    std::string tail;  // from the `]` that closes the items, without the closing `}`

    void appendTo(std::string& out, const GroupSet& selected) const {
        out += head;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out.push_back(',');
            out += items[i].before;
            out.push_back('"');
            out += routingFor(items[i].groups, selected);
            out.push_back('"');
            out += items[i].after;
        }
        out += tail;
    }
    std::size_t size() const {
        std::size_t n = head.size() + tail.size();
        for (const Item& item : items)
            n += item.before.size() + item.after.size() + 8;
        return n;
    }
};

// Where `key` (a key with the start of its value) sits in the encoded object: inside a JSON
// string every quote is escaped, so the first match is the key itself.
std::size_t keyAt(const std::string& text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) throw std::logic_error("encoded wire without " + std::string(key));
    return at;
}

EncodedWire encodeWire(const Shown& shown, const ProductGroups& groups, const GroupSet& selected,
                       const TableNumbers& tableNumbers, WireInputs inputs) {
    const BoardEntry entry{.order = *shown.order,
                           .items = kitchenItems(*shown.order, groups),
                           .firedAt = shown.firedAt,
                           .cancellations = shown.cancellations};
    OrderedJson wire = orderToWire(entry.order, groups, selected, tableNumbers, shown.version,
                                   {.entry = &entry,
                                    .now = shown.firedAt,
                                    .placeName = inputs.placeName,
                                    .waiterName = inputs.waiterName});
    OrderedJson items = std::move(wire["items"]);
    wire["items"] = OrderedJson::array();
    wire.erase("elapsedSeconds");
    const std::string text = dumpJson(wire);
    constexpr std::string_view kItems = "\"items\":[";
    const std::size_t split = keyAt(text, kItems) + kItems.size();
    EncodedWire encoded{.inputs = std::move(inputs),
                        .head = text.substr(0, split),
                        .tail = text.substr(split, text.size() - split - 1)};
    constexpr std::string_view kRouting = "\"routing\":";
    for (std::size_t i = 0; i < entry.items.size(); ++i) {
        OrderedJson& item = items[i];
        item["routing"] = "";
        const std::string itemText = dumpJson(item);
        const std::size_t at = keyAt(itemText, kRouting) + kRouting.size();
        encoded.items.push_back({.before = itemText.substr(0, at),
                                 .after = itemText.substr(at + 2),  // past the empty value
                                 .groups = groupsOf(groups, entry.items[i].productId)});
    }
    return encoded;
}

// The encoded wires of the orders of recent boards; one that no board showed for a while is
// dropped.
class EncodedWires {
public:
    // The wire of the order for these inputs, encoded again when they differ from the last.
    std::shared_ptr<const EncodedWire> wireFor(const Shown& shown, const ProductGroups& groups,
                                               const GroupSet& selected,
                                               const TableNumbers& tableNumbers,
                                               WireInputs inputs) {
        auto it = wires_.find(shown.order->id);
        if (it == wires_.end() || !(it->second.wire->inputs == inputs)) {
            auto wire = std::make_shared<const EncodedWire>(
                encodeWire(shown, groups, selected, tableNumbers, std::move(inputs)));
            it = wires_.insert_or_assign(shown.order->id, Kept{.wire = std::move(wire)}).first;
        }
        it->second.usedAt = pass_;
        return it->second.wire;
    }

    void beginPass() { ++pass_; }
    void endPass() {
        std::erase_if(wires_,
                      [this](const auto& w) { return w.second.usedAt + kKeepPasses < pass_; });
    }

private:
    // Shared with the answer being assembled.
    struct Kept {
        std::shared_ptr<const EncodedWire> wire;
        std::uint64_t usedAt = 0;
    };
    std::map<std::string, Kept, std::less<>> wires_;
    std::uint64_t pass_ = 0;
};

// The whole answer, head and orders: `headText` is the encoded head, whose last key is followed
// by the orders.
std::string assembleBoard(const BoardRead& found, const BoardQuery& q, const DateTime& now,
                          const std::string& headText, EncodedWires& encoded) {
    encoded.beginPass();
    std::vector<std::shared_ptr<const EncodedWire>> wires;
    wires.reserve(found.entries.size());
    std::size_t size = 0;
    for (const Shown& shown : found.entries) {
        db::shareProcessor();
        const Order& order = *shown.order;
        WireInputs inputs{.order = shown.order,
                          .version = shown.version,
                          .placeName = placeNameOf(found, order),
                          .waiterName = waiterNameOf(found, order),
                          .cancellations = shown.cancellations};
        if (order.tableId) {
            if (const auto it = found.tables->numbers.find(*order.tableId);
                it != found.tables->numbers.end())
                inputs.tableNumber = it->second;
        }
        inputs.itemGroups.reserve(order.items.size());
        for (const OrderItem& item : order.items)
            inputs.itemGroups.push_back(groupsOf(found.groups, item.productId));
        wires.push_back(encoded.wireFor(shown, found.groups, q.selected, found.tables->numbers,
                                        std::move(inputs)));
        size += wires.back()->size() + 40;
    }

    // One allocation for the whole answer: it is large, and every page it grows by costs.
    std::string body;
    body.reserve(headText.size() + size + 16);
    body.append(headText, 0, headText.size() - 1);  // "orders" is the answer's last key
    body += ",\"orders\":[";
    for (std::size_t i = 0; i < wires.size(); ++i) {
        db::shareProcessor();
        if (i > 0) body.push_back(',');
        wires[i]->appendTo(body, q.selected);
        body += ",\"elapsedSeconds\":";
        const DateTime& firedAt = found.entries[i].firedAt;
        body +=
            std::to_string(std::max<std::int64_t>(0, (now.micros - firedAt.micros) / 1'000'000));
        body.push_back('}');
    }
    body += "]}";
    encoded.endPass();
    return body;
}

}  // namespace

}  // namespace kds

struct KdsBoard::Caches {
    kds::StoredOrders stored;  // on the database reader only
    kds::KeptNames names;      // on the database reader only
    kds::EncodedWires wires;   // on the database reader only
};

KdsBoard::KdsBoard(std::shared_ptr<db::AppDatabase> database,
                   std::shared_ptr<const ProfileCache> profiles)
    : database_(std::move(database)), profiles_(std::move(profiles)),
      caches_(std::make_shared<Caches>()) {}

KdsBoard::~KdsBoard() = default;

QCoro::Task<std::string> KdsBoard::read(KdsBoardAsk ask) {
    const DateTime now = DateTime::now();
    kds::BoardQuery query{.selected = std::move(ask.selected),
                          .deviceId = std::move(ask.deviceId),
                          .firedSince = now.addSeconds(-ask.maxAgeHours * 3600),
                          .stopSince = now.addSeconds(-ask.stopTtlMinutes * 60)};

    OrderedJson head = OrderedJson::object();
    head["serverTime"] = now.toUtc().toIsoString();
    head["targets"] = kds::kitchenTargets(profiles_.get());
    head["window"] = OrderedJson{{"maxAgeHours", ask.maxAgeHours},
                                 {"stopTtlMinutes", ask.stopTtlMinutes},
                                 {"firedSince", query.firedSince.toUtc().toIsoString()},
                                 {"stopSince", query.stopSince.toUtc().toIsoString()}};
    head["selectedGroupIds"] = ask.listedGroupIds;

    // The answer is assembled where it is read: a megabyte of orders put together on the event
    // loop held every other request for milliseconds, several times a second.
    const std::shared_ptr<Caches> caches = caches_;
    auto assemble = [query = std::move(query), now, headText = kds::dumpJson(head),
                     caches](db::Db& c) {
        const kds::BoardRead found = kds::readBoard(c, query, caches->stored, caches->names);
        return kds::assembleBoard(found, query, now, headText, caches->wires);
    };
    auto assembling = database_->read(std::move(assemble));
    co_return co_await std::move(assembling);
}

}  // namespace kelmor
