#include "local_db/src/dao/orders_dao.h"

#include "core/enums/enum_traits.h"
#include "core/rules/money.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/dao_helpers.h"
#include "local_db/src/dao/day_window.h"
#include "local_db/src/dao/padded_json.h"
#include "local_db/src/dao/record_json.h"
#include "local_db/src/dao/state_error.h"
#include "local_db/src/dao/versioned_update.h"
#include "local_db/src/database/order_status_tallies.h"
#include "local_db/src/sqlite/db.h"
#include "local_db/src/tables/orders_table.h"

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <utility>

namespace kelmor::db {

namespace {

const Logger kOrdersLog{"orders_dao"};

constexpr VersionedEntity kOrderEntity{"order", "Order"};

// Open orders: drafts included. The open statuses are named one by one rather than as NOT IN, so
// that the live status index finds them among years of finished orders.
#define KELMOR_OPEN_ORDER "status IN ('draft', 'confirmed', 'preparing', 'ready', 'paymentWaiting')"
// A table's or a device's orders of all time are many, its open ones a handful: with these
// terms written "+table_id" and "+device_id" SQLite leaves their indexes, which hold the whole
// history, out of the plan, finds the open orders on the live status index and checks the table
// or the device on each.

const std::vector<std::string_view> kOpenStatuses = {"draft", "confirmed", "preparing", "ready",
                                                     "paymentWaiting"};

std::string name(OrderType v) {
    return std::string(enumName(v));
}
std::string name(OrderSource v) {
    return std::string(enumName(v));
}
std::string name(OrderStatus v) {
    return std::string(enumName(v));
}

// The value set of a whole order. version, cloud_lsn, reconciled_at and deleted are the
// table's own and stay absent.
OrdersCompanion toRow(const Order& o, std::string rawJson) {
    return OrdersCompanion::insert({
        .id = o.id,
        .deviceId = o.deviceId,
        .orderType = name(o.orderType),
        .source = name(o.source),
        .status = name(o.status),
        .tableId = o.tableId,
        .customerPhone = o.customerPhone,
        .cashierSessionId = o.cashierSessionId,
        .total = o.total,
        .discount = o.discount,
        .createdAt = o.createdAt,
        .updatedAt = o.updatedAt,
        .syncedAt = o.syncedAt,
        .rawJson = std::move(rawJson),
    });
}

OrdersCompanion toRow(const Order& o) {
    return toRow(o, encodeRecord(o));
}

// The record from its JSON, with the cloud's marks as their columns hold them (a NULL column
// clears what the JSON says).
Order orderOf(const OrderRow& row) {
    Order order = decodeRecord<Order>(row.rawJson);
    order.cloudLsn = row.cloudLsn;
    order.reconciledAt = row.reconciledAt;
    return order;
}

// What a terminal edits: everything but the cloud's marks, which live in their columns.
Order withoutCloudMarks(Order order) {
    order.cloudLsn.reset();
    order.reconciledAt.reset();
    return order;
}

bool sameContent(const OrderRow& stored, const Order& incoming) {
    try {
        return withoutCloudMarks(decodeRecord<Order>(stored.rawJson)) ==
               withoutCloudMarks(incoming);
    } catch (const DecodingError&) {
        return false;  // unreadable before, readable now: a change
    }
}

template <typename... Args>
std::vector<Order> listWhere(Db& db, std::string_view clause, const Args&... args) {
    return selectMapped<OrdersTable>(db, orderOf, clause, args...);
}

// A decimal integer with an optional sign ("007", "+3", "-2"); anything else counts 0.
std::int64_t parseOrderNumber(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data() + i, end, value);
    if (error != std::errc{} || stop != end) return 0;
    return negative ? -value : value;
}

std::int64_t countOf(Statement st) {
    st.step();
    return st.int64At(0);
}

double realColumn(const Statement& st, std::string_view column) {
    return st.doubleAt(st.columnIndex(column));
}

}  // namespace

// Decoding an order's text is most of what reading it costs, and each write to an order (the
// lock, the items, the status) reads it again, mostly unchanged since the last write. The last
// decoded orders are kept per thread and used only for the very same text, so they can never
// be stale: decoding depends on the text alone. An order written is kept with the text written
// for it, so that the next step of its life, which reads what the last one wrote, decodes
// nothing: the text is a lossless form of the record (each field reads back as written).
class DecodedOrders {
public:
    Order decode(const std::string& id, const std::string& text) {
        if (const auto it = kept_.find(id); it != kept_.end() && it->second.text == text)
            return it->second.order;
        Order order = decodeRecord<Order>(text);
        remember(id, text, order);
        return order;
    }

    void remember(const std::string& id, std::string text, const Order& order) {
        // The orders being worked on are a few hundred at most; past that, begin afresh.
        if (kept_.size() >= kMaxKept && !kept_.contains(id)) kept_.clear();
        kept_.insert_or_assign(id, Kept{std::move(text), order});
    }

private:
    static constexpr std::size_t kMaxKept = 1024;
    struct Kept {
        std::string text;
        Order order;
    };
    std::unordered_map<std::string, Kept> kept_;
};

DecodedOrders& decodedOrders() {
    thread_local DecodedOrders decoded;
    return decoded;
}

std::optional<Order> OrdersDao::findById(Db& db, std::string_view id) const {
    const auto fromKept = [](const OrderRow& row) {
        Order order = decodedOrders().decode(row.id, row.rawJson);
        order.cloudLsn = row.cloudLsn;
        order.reconciledAt = row.reconciledAt;
        return order;
    };
    return findMapped<OrdersTable>(db, fromKept, id);
}

std::optional<std::int64_t> OrdersDao::currentVersion(Db& db, std::string_view id) const {
    return storedVersion<OrdersTable>(db, id);
}

std::map<std::string, std::int64_t, std::less<>>
OrdersDao::currentVersions(Db& db, const std::vector<std::string>& ids) const {
    std::map<std::string, std::int64_t, std::less<>> versions;
    if (ids.empty()) return versions;
    static const std::string sql = "SELECT \"id\", \"version\" FROM \"" + OrdersTable::name() +
                                   "\" WHERE \"id\"" + std::string(kInIdList);
    Statement st = db.query(sql, idListJson(ids));
    while (st.step())
        versions[st.textAt(0)] = st.int64At(1);
    return versions;
}

std::int64_t OrdersDao::insertNew(Db& db, const Order& order) const {
    return insertNew(db, order, encodeRecord(order));  // encodes before the transaction opens
}

std::int64_t OrdersDao::insertNew(Db& db, const Order& order, std::string orderText) const {
    OrdersCompanion values = toRow(order, orderText);
    db.transaction([&](Db& c) {
        if (storedVersion<OrdersTable>(c, order.id)) {
            throw StateError("Order " + order.id + " already exists");
        }
        values.version = 1;
        OrdersTable::insert(c, values);
    });
    decodedOrders().remember(order.id, std::move(orderText), order);
    return 1;
}

void OrdersDao::upsert(Db& db, const Order& order) const {
    OrdersCompanion values = toRow(order);
    db.transaction([&](Db& c) {
        if (const std::optional<OrderRow> stored = OrdersTable::findByKey(c, order.id)) {
            values.version = stored->version + (sameContent(*stored, order) ? 0 : 1);
            values.cloudLsn = stored->cloudLsn;
            values.reconciledAt = stored->reconciledAt;
        }
        OrdersTable::insertOrReplace(c, values);
    });
}

std::int64_t OrdersDao::updateWithVersion(Db& db, std::int64_t expectedVersion,
                                          const Order& order) const {
    return updateWithVersion(db, expectedVersion, order, encodeRecord(order));
}

std::int64_t OrdersDao::updateWithVersion(Db& db, std::int64_t expectedVersion, const Order& order,
                                          std::string text) const {
    const std::int64_t version = db::updateWithVersion<OrdersTable>(
        db, kOrderEntity, order.id, expectedVersion, toRow(order, text));
    decodedOrders().remember(order.id, std::move(text), order);
    return version;
}

std::optional<Order> OrdersDao::mutateItems(Db& db, std::string_view id,
                                            const ItemsChange& change) const {
    return db.transaction([&](Db& c) -> std::optional<Order> {
        std::optional<Order> order = findById(c, id);
        if (!order) return std::nullopt;
        std::optional<std::vector<OrderItem>> items = change(*order);
        if (!items) return order;
        const DateTime now = clock_->now();
        Order changed = order->copyWith([&](Order& o) {
            o.items = std::move(*items);
            o.updatedAt = now;
        });
        upsert(c, changed);
        return changed;
    });
}

void OrdersDao::setSessionForOrders(Db& db, const std::vector<std::string>& ids,
                                    const std::optional<std::string>& sessionId) const {
    db.transaction([&](Db& c) {
        for (const std::string& id : ids) {
            std::optional<Order> order = findById(c, id);
            if (!order) continue;
            order->cashierSessionId = sessionId;
            upsert(c, *order);
        }
    });
}

void OrdersDao::markCloudLsn(Db& db, std::string_view id, std::int64_t n) const {
    db::markCloudLsn<OrdersTable>(db, id, n);
}

void OrdersDao::bumpCloudLsn(Db& db, std::string_view id, std::int64_t n) const {
    db.execute("UPDATE orders SET cloud_lsn = ?1 WHERE id = ?2 AND (cloud_lsn IS NULL OR "
               "cloud_lsn < ?1)",
               n, id);
}

void OrdersDao::markReconciled(Db& db, std::string_view id, std::int64_t n,
                               const DateTime& at) const {
    OrdersCompanion values;
    values.cloudLsn = n;
    values.reconciledAt = at;
    OrdersTable::updateByKey(db, values, id);
}

void OrdersDao::markHeldByCloud(Db& db, std::string_view id, const DateTime& at) const {
    OrdersCompanion values;
    values.reconciledAt = at;
    OrdersTable::updateByKey(db, values, id);
}

std::vector<Order> OrdersDao::listActive(Db& db, const ActiveOrdersFilter& filter) const {
    std::string sql = "SELECT * FROM orders WHERE deleted = 0 AND " KELMOR_OPEN_ORDER;
    if (filter.deviceId) sql += " AND +device_id = ?";
    if (filter.createdSince) sql += " AND created_at >= ?";
    sql += " ORDER BY created_at DESC";
    Statement st = db.prepare(sql);
    int index = 1;
    if (filter.deviceId) st.bind(index++, *filter.deviceId);
    if (filter.createdSince) st.bind(index++, *filter.createdSince);
    std::vector<Order> orders;
    while (st.step())
        orders.push_back(orderOf(OrdersTable::readRow(st)));
    return orders;
}

OrderListPage OrdersDao::listPage(Db& db, const OrderListQuery& query, std::int64_t offset,
                                  std::int64_t limit) const {
    std::string where = "WHERE deleted = 0 AND ";
    std::vector<std::string> texts;  // owners of the text parameters
    texts.reserve(6);
    std::vector<std::string_view> statuses;  // of the list, when it is made of whole statuses
    switch (query.source) {
        case OrderListQuery::Source::open:
            where += KELMOR_OPEN_ORDER;
            statuses = kOpenStatuses;
            break;
        case OrderListQuery::Source::openAtTable:
            where += "+table_id = ? AND " KELMOR_OPEN_ORDER;
            texts.push_back(query.tableId);
            break;
        case OrderListQuery::Source::withStatus:
            where += "status = ?";
            texts.push_back(name(query.status));
            statuses.push_back(enumName(query.status));
            break;
    }
    const bool wholeStatuses = !statuses.empty() && !query.deviceId && !query.cashierSessionId &&
                               !query.createdFrom && !query.createdBefore;
    if (query.deviceId) {
        where += " AND device_id = ?";
        texts.push_back(*query.deviceId);
    }
    if (query.cashierSessionId) {
        where += " AND cashier_session_id = ?";
        texts.push_back(*query.cashierSessionId);
    }
    // The index that bounds the walk: a session's orders, or a device's orders of the statuses,
    // else the live status index (status and creation time). Named, because for a page in
    // creation order SQLite would otherwise walk the status index, whose order the page follows,
    // through every order of the status for the few of one session or device.
    std::string from = "FROM orders ";
    if (query.cashierSessionId) {
        from += "INDEXED BY idx_orders_live_session_status ";
    } else if (query.deviceId) {
        from += "INDEXED BY idx_orders_live_device_status ";
    }
    std::vector<SqlParam> params;
    for (const std::string& text : texts)
        params.emplace_back(std::string_view(text));
    if (query.createdFrom) {
        where += " AND created_at >= ?";
        params.emplace_back(query.createdFrom->epochSeconds());
    }
    if (query.createdBefore) {
        where += " AND created_at < ?";
        params.emplace_back(query.createdBefore->epochSeconds());
    }
    auto bindParams = [&params](Statement& st) {
        int index = 1;
        for (const SqlParam& p : params)
            st.bind(index++, p);
        return index;
    };

    OrderListPage page;
    // Counting a status of years of orders row by row would take longer than the page itself.
    if (const std::optional<std::int64_t> tallied =
            wholeStatuses ? talliedLiveOrders(db, statuses) : std::nullopt) {
        page.total = *tallied;
    } else {
        Statement count = db.prepare("SELECT COUNT(*) " + from + where);
        bindParams(count);
        page.total = countOf(std::move(count));
    }
    if (limit <= 0 || offset >= page.total) return page;

    // The page is chosen on the narrow columns first and only its rows are read whole: sorting
    // whole rows would carry every matching order's JSON through the sorter, gigabytes on a
    // file with years of orders.
    Statement rows =
        db.prepare("SELECT * FROM orders WHERE rowid IN (SELECT rowid " + from + where +
                   " ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?)"
                   " ORDER BY created_at DESC, rowid DESC");
    const int next = bindParams(rows);
    rows.bind(next, limit);
    rows.bind(next + 1, offset);
    while (rows.step())
        page.orders.push_back(orderOf(OrdersTable::readRow(rows)));
    return page;
}

std::vector<Order> OrdersDao::listByTable(Db& db, std::string_view tableId) const {
    return listWhere(db, "WHERE deleted = 0 AND +table_id = ? AND " KELMOR_OPEN_ORDER, tableId);
}

std::vector<Order> OrdersDao::listByStatus(Db& db, OrderStatus status) const {
    return listWhere(db, "WHERE deleted = 0 AND status = ?", name(status));
}

std::vector<Order> OrdersDao::listCompletedBySession(Db& db, std::string_view sessionId) const {
    return listWhere(db, "WHERE deleted = 0 AND status = 'completed' AND cashier_session_id = ?",
                     sessionId);
}

std::vector<Order> OrdersDao::listOpenBySession(Db& db, std::string_view sessionId) const {
    return listWhere(db, "WHERE deleted = 0 AND " KELMOR_OPEN_ORDER " AND cashier_session_id = ?",
                     sessionId);
}

std::vector<Order> OrdersDao::listOpenUnassigned(Db& db) const {
    return listWhere(db,
                     "WHERE deleted = 0 AND " KELMOR_OPEN_ORDER " AND cashier_session_id IS NULL");
}

std::vector<Order> OrdersDao::listOpenUnassignedByDevice(Db& db, std::string_view deviceId) const {
    return listWhere(db,
                     "WHERE deleted = 0 AND " KELMOR_OPEN_ORDER
                     " AND cashier_session_id IS NULL AND +device_id = ?",
                     deviceId);
}

std::vector<Order> OrdersDao::listCompletedUpdatedSince(Db& db, const DateTime& since) const {
    return listWhere(db, "WHERE deleted = 0 AND status = 'completed' AND updated_at >= ?", since);
}

namespace {

// The columns a StoredOrderView is read from, in this order; the text last, or apart.
#define KELMOR_STORED_ORDER_KEYS "id, rowid, version, cloud_lsn, reconciled_at"
#define KELMOR_STORED_ORDER_COLUMNS KELMOR_STORED_ORDER_KEYS ", raw_json"

// `st` selects KELMOR_STORED_ORDER_COLUMNS, or only KELMOR_STORED_ORDER_KEYS when `textApart`:
// the text of each row is then read by its rowid as the row is visited.
void visitRows(Db& db, Statement& st, bool textApart, const StoredOrderVisitor& visit) {
    while (st.step()) {
        StoredOrderView row{
            .id = st.textViewAt(0), .rowid = st.int64At(1), .version = st.int64At(2)};
        if (!st.isNull(3)) row.cloudLsn = st.int64At(3);
        if (!st.isNull(4)) row.reconciledAt = st.dateTimeAt(4);
        if (!textApart) {
            row.rawJson = st.textViewAt(5);
            visit(row);
            continue;
        }
        Statement text = db.query("SELECT raw_json FROM orders WHERE rowid = ?", row.rowid);
        // The list and this read run on one connection, one after the other: the row is there.
        if (!text.step()) continue;
        row.rawJson = text.textViewAt(0);
        visit(row);
    }
}

}  // namespace

void OrdersDao::visitActiveCreatedSince(Db& db, const DateTime& since,
                                        const StoredOrderVisitor& visit) const {
    // The open statuses named one by one: the live status index then reads the open orders
    // alone, not every order created in the window. The texts are read apart: the sort would
    // copy each of them once more.
    Statement st = db.query("SELECT " KELMOR_STORED_ORDER_KEYS " FROM orders WHERE deleted = 0 "
                            "AND status IN ('draft', 'confirmed', 'preparing', 'ready', "
                            "'paymentWaiting') AND created_at >= ? ORDER BY created_at DESC",
                            since);
    visitRows(db, st, true, visit);
}

void OrdersDao::visitCancelledUpdatedSince(Db& db, const DateTime& since,
                                           const StoredOrderVisitor& visit) const {
    Statement st = db.query("SELECT " KELMOR_STORED_ORDER_COLUMNS " FROM orders WHERE deleted = 0 "
                            "AND status = 'cancelled' AND updated_at >= ?",
                            since);
    visitRows(db, st, false, visit);
}

void OrdersDao::visitByIds(Db& db, const std::vector<std::string>& ids,
                           const StoredOrderVisitor& visit) const {
    if (ids.empty()) return;
    static const std::string sql = "SELECT " KELMOR_STORED_ORDER_COLUMNS
                                   " FROM orders WHERE deleted = 0 AND id" +
                                   std::string(kInIdList);
    Statement st = db.query(sql, idListJson(ids));
    visitRows(db, st, false, visit);
}

void OrdersDao::visitById(Db& db, std::string_view id, const StoredOrderVisitor& visit) const {
    Statement st = db.query("SELECT " KELMOR_STORED_ORDER_COLUMNS " FROM orders WHERE id = ?", id);
    visitRows(db, st, false, visit);
}

std::string OrdersDao::textOfStored(const StoredOrderView& row) {
    // The record writes every key in declaration order, the cloud's marks last, and neither
    // mark's value (a number, null, a time) can hold this text: its last occurrence is the key.
    constexpr std::string_view kMarks = R"(,"cloudLsn":)";
    const std::size_t marks = row.rawJson.rfind(kMarks);
    if (marks == std::string_view::npos || !row.rawJson.ends_with('}') ||
        row.rawJson.find(R"(,"reconciledAt":)", marks) == std::string_view::npos) {
        return encodeRecord(decodeStored(row));  // a text written otherwise
    }
    std::string text;
    text.reserve(marks + 80);
    text.append(row.rawJson.substr(0, marks)).append(kMarks);
    text.append(row.cloudLsn ? std::to_string(*row.cloudLsn) : "null");
    text.append(R"(,"reconciledAt":)");
    text.append(row.reconciledAt ? encodeJson(OrderedJson(row.reconciledAt->toIsoString()))
                                 : "null");
    text.push_back('}');
    return text;
}

Order OrdersDao::decodeStored(const StoredOrderView& row) {
    Order order = decodeRecord<Order>(row.rawJson);
    order.cloudLsn = row.cloudLsn;
    order.reconciledAt = row.reconciledAt;
    return order;
}

void OrdersDao::visitCompletedStampsSince(Db& db, const DateTime& since,
                                          const OrderStampVisitor& visit) const {
    // The index alone: the board asks every few seconds, and a busy day has thousands of
    // completed orders in the window.
    Statement st = db.query("SELECT id, rowid, version, updated_at FROM orders INDEXED BY "
                            "idx_orders_completed_updated WHERE deleted = 0 "
                            "AND status = 'completed' AND updated_at >= ? "
                            "ORDER BY updated_at, version, id",
                            since);
    while (st.step()) {
        visit(OrderRowStamp{.id = st.textViewAt(0),
                            .rowid = st.int64At(1),
                            .version = st.int64At(2),
                            .updatedAt = st.int64At(3)});
    }
}

namespace {

// Reads the lines of stored orders for the kitchen's coarse filter. What it reads as fired and
// unready is never less than what SQLite's JSON functions would give for the filter's rule
// (a count of at least one or a weight above 0; a status other than "READY" in any case), so
// that nothing it leaves out has kitchen work; whatever it cannot read it keeps, for the
// board's own decoding to judge.
class UnreadyLineReader {
public:
    bool anyUnreadyFiredLine(std::string_view json) {
        try {
            simdjson::ondemand::document doc = json_.parse(json);
            if (doc.type() != simdjson::ondemand::json_type::object) return false;
            simdjson::ondemand::object root = doc.get_object();
            for (auto field : root) {
                const std::string_view key = field.unescaped_key();
                if (key != "items") continue;
                simdjson::ondemand::value items = field.value();
                switch (items.type()) {
                    case simdjson::ondemand::json_type::array:
                        for (simdjson::ondemand::value line : items.get_array()) {
                            if (line.type() == simdjson::ondemand::json_type::object &&
                                unreadyFired(line.get_object()))
                                return true;
                        }
                        break;
                    case simdjson::ondemand::json_type::object:
                        return true;  // members taken for lines: not worth telling apart
                    default: break;
                }
            }
            return false;
        } catch (const simdjson::simdjson_error&) {
            return true;
        }
    }

private:
    // As SQLite compares a JSON value it extracted with a number: text and containers (given
    // as text) rank above every number, true is 1, false 0, null never meets it.
    static bool meets(simdjson::ondemand::value value, double floor, bool orEqual) {
        switch (value.type()) {
            case simdjson::ondemand::json_type::number: {
                const double n = value.get_double();
                return orEqual ? n >= floor : n > floor;
            }
            case simdjson::ondemand::json_type::boolean: {
                const double n = value.get_bool() ? 1 : 0;
                return orEqual ? n >= floor : n > floor;
            }
            case simdjson::ondemand::json_type::null: return false;
            default: return true;
        }
    }

    static bool isReady(simdjson::ondemand::value value) {
        if (value.type() != simdjson::ondemand::json_type::string) return false;
        const std::string_view text = value.get_string();
        static constexpr std::string_view kReady = "READY";
        return text.size() == kReady.size() &&
               std::equal(text.begin(), text.end(), kReady.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) == b;
               });
    }

    static bool unreadyFired(simdjson::ondemand::object line) {
        bool fired = false;
        bool statusSeen = false;
        bool ready = true;  // every status given says "READY"
        for (auto field : line) {
            const std::string_view key = field.unescaped_key();
            if (key == "firedQuantity") {
                fired = fired || meets(field.value(), 1, true);
            } else if (key == "firedWeight") {
                fired = fired || meets(field.value(), 0, false);
            } else if (key == "itemStatus") {
                statusSeen = true;
                ready = ready && isReady(field.value());
            }
        }
        return fired && !(statusSeen && ready);
    }

    PaddedJsonParser json_;
};

}  // namespace

std::vector<std::int64_t>
OrdersDao::withUnreadyFiredLines(Db& db, const std::vector<std::int64_t>& rowids) const {
    std::vector<std::int64_t> found;
    if (rowids.empty()) return found;
    // By row number: no walk down the id index for each of them. The lines are read here, not
    // by SQLite's JSON functions, which parse each line's text once more for every key asked.
    static const std::string sql = "SELECT rowid, raw_json FROM orders WHERE rowid IN "
                                   "(SELECT value FROM json_each(?1)) ORDER BY rowid";
    std::string list = "[";
    for (const std::int64_t rowid : rowids) {
        if (list.size() > 1) list += ',';
        list += std::to_string(rowid);
    }
    list += ']';
    UnreadyLineReader reader;
    Statement st = db.query(sql, list);
    while (st.step()) {
        if (reader.anyUnreadyFiredLine(st.textViewAt(1))) found.push_back(st.int64At(0));
    }
    return found;
}

std::vector<Order> OrdersDao::listCancelledUpdatedSince(Db& db, const DateTime& since) const {
    return listWhere(db, "WHERE deleted = 0 AND status = 'cancelled' AND updated_at >= ?", since);
}

std::vector<Order> OrdersDao::listStaleDraftCandidates(Db& db, const DateTime& cutoff) const {
    return listWhere(db, "WHERE deleted = 0 AND status = 'draft' AND total <= 0 AND updated_at < ?",
                     cutoff);
}

std::vector<Order> OrdersDao::listNonDraftCreatedSince(Db& db, const DateTime& since) const {
    return listWhere(
        db,
        "WHERE deleted = 0 AND status != 'draft' AND created_at >= ? AND cloud_lsn IS NULL AND "
        "reconciled_at IS NULL",
        since);
}

std::vector<Order> OrdersDao::listNonDraftUnreconciledSince(Db& db, const DateTime& since) const {
    return listWhere(
        db, "WHERE deleted = 0 AND status != 'draft' AND created_at >= ? AND reconciled_at IS NULL",
        since);
}

std::vector<Order> OrdersDao::listCompletedInRange(Db& db, const DateTime& from,
                                                   const DateTime& to) const {
    return listWhere(
        db, "WHERE deleted = 0 AND status = 'completed' AND created_at >= ? AND created_at < ?",
        from, to);
}

std::vector<Order> OrdersDao::listInRange(Db& db, const DateTime& from, const DateTime& to,
                                          OrderStatus status) const {
    return listWhere(db,
                     "WHERE deleted = 0 AND created_at >= ? AND created_at < ? AND status = ? "
                     "ORDER BY created_at DESC",
                     from, to, name(status));
}

std::int64_t OrdersDao::countCancelledInRange(Db& db, const DateTime& from,
                                              const DateTime& to) const {
    return countOf(db.query("SELECT COUNT(*) FROM orders WHERE deleted = 0 AND created_at >= ? "
                            "AND created_at < ? AND status = 'cancelled'",
                            from, to));
}

std::int64_t OrdersDao::countCancelledBySession(Db& db, std::string_view sessionId) const {
    return countOf(db.query("SELECT COUNT(*) FROM orders WHERE deleted = 0 AND status = "
                            "'cancelled' AND cashier_session_id = ?",
                            sessionId));
}

std::vector<FullyPaidOrder> OrdersDao::listFullyPaidOpen(Db& db) const {
    // One row per live payment: the sum is made here in tiyin, payment by payment, because a sum
    // of reals in SQL would let the split of the payments decide whether the order is paid.
    Statement st = db.prepare(
        "SELECT o.id AS id, o.order_type AS order_type, o.source AS source, o.total AS total, "
        "p.amount AS amount FROM orders o JOIN payments p ON p.order_id = o.id "
        "AND p.deleted = 0 WHERE o.deleted = 0 AND o.total > 0 AND o.status IN "
        "('confirmed', 'preparing', 'ready', 'paymentWaiting') ORDER BY o.id;");
    const int id = st.columnIndex("id");
    const int orderType = st.columnIndex("order_type");
    const int source = st.columnIndex("source");
    const int total = st.columnIndex("total");
    const int amount = st.columnIndex("amount");
    std::vector<FullyPaidOrder> entries;
    std::vector<double> payments;  // of the last entry
    const auto keepIfPaid = [&] {
        if (!entries.empty() && !coversTotal(entries.back().total, payments)) entries.pop_back();
    };
    while (st.step()) {
        const std::string_view orderId = st.textViewAt(id);
        if (entries.empty() || entries.back().id != orderId) {
            keepIfPaid();
            payments.clear();
            entries.push_back({
                .id = std::string(orderId),
                .orderType =
                    enumFromName<OrderType>(st.textViewAt(orderType)).value_or(OrderType::dineIn),
                .source =
                    enumFromName<OrderSource>(st.textViewAt(source)).value_or(OrderSource::own),
                .total = st.doubleAt(total),
            });
        }
        const double paid = st.doubleAt(amount);
        entries.back().paid += paid;
        payments.push_back(paid);
    }
    keepIfPaid();
    return entries;
}

SessionOrderSummary OrdersDao::sessionOrderSummary(Db& db, std::string_view sessionId) const {
    const std::string completed(enumName(OrderStatus::completed));

    Statement completedOrders =
        db.query("      SELECT\n"
                 "        COUNT(*) AS completed_count,\n"
                 "        COALESCE(SUM(o.discount), 0) AS total_discount,\n"
                 "        COALESCE(SUM(o.total), 0) AS completed_total\n"
                 "      FROM orders o\n"
                 "      WHERE o.cashier_session_id = ?1 AND o.deleted = 0 AND o.status = ?2\n"
                 "      ",
                 sessionId, completed);
    completedOrders.step();
    const double totalDiscount = realColumn(completedOrders, "total_discount");
    const double completedTotal = realColumn(completedOrders, "completed_total");

    Statement paidOrders =
        db.query("      SELECT COALESCE(SUM(o.total), 0) AS paid_total FROM orders o\n"
                 "      WHERE o.cashier_session_id = ?1 AND o.deleted = 0 AND o.status = ?2\n"
                 "        AND o.id IN (SELECT p.order_id FROM payments p\n"
                 "                      WHERE p.cashier_session_id = ?1 AND p.deleted = 0)\n"
                 "      ",
                 sessionId, completed);
    paidOrders.step();
    const double paidTotal = realColumn(paidOrders, "paid_total");

    Statement touchedOrders =
        db.query("      SELECT COUNT(*) AS union_order_count FROM (\n"
                 "        SELECT o.id AS oid FROM orders o\n"
                 "         WHERE o.cashier_session_id = ?1 AND o.deleted = 0 AND o.status = ?2\n"
                 "        UNION\n"
                 "        SELECT p.order_id AS oid FROM payments p\n"
                 "         WHERE p.cashier_session_id = ?1 AND p.deleted = 0\n"
                 "      )\n"
                 "      ",
                 sessionId, completed);
    touchedOrders.step();

    return {
        .totalDiscount = totalDiscount,
        .unpaidCompletedTotal = completedTotal - paidTotal,
        .orderCount = touchedOrders.int64At(touchedOrders.columnIndex("union_order_count")),
    };
}

std::int64_t OrdersDao::maxOrderNumberOn(Db& db, const DateTime& t) const {
    const DayWindow day = dayWindowOf(t);
    // Only the number is read out of each of the day's records, through the creation-time
    // index: decoding whole orders made the first order of a day wait on a long history. The
    // number counts only when it is JSON text, as the record's decoding reads it; a record that
    // is not JSON gives a blob, which no JSON value becomes.
    Statement st = db.query("SELECT id, CASE WHEN json_valid(raw_json) THEN json_extract(raw_json, "
                            "'$.orderNumber') ELSE x'' END FROM orders WHERE created_at >= ? AND "
                            "created_at < ?",
                            day.start, day.end);
    std::int64_t highest = 0;
    while (st.step()) {
        switch (sqlite3_column_type(st.handle(), 1)) {
            case SQLITE_TEXT:
                highest = std::max(highest, parseOrderNumber(st.textViewAt(1)));
                break;
            case SQLITE_BLOB:
                // One unreadable row must not stop numbering the day's orders.
                kOrdersLog.warning("Order " + st.textAt(0) +
                                   " has stored JSON that does not decode; its order number is not "
                                   "counted");
                break;
            default: break;  // missing, null or not text: no number
        }
    }
    return highest;
}

}  // namespace kelmor::db

#undef KELMOR_OPEN_ORDER
