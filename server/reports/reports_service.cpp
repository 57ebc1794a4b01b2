/*
 * Works out the sales reports as JSON. For four of them walkSoldOrders reads the sold orders chunk
 * by chunk on the database's reader, and a fold adds each chunk to its running figures; when the
 * cursor is done, those figures are turned into the answer. The cursor and the chunk size are
 * handed from one hop to the next, so the hops of a report run strictly one at a time. The shifts
 * report lists the sessions first and then totals them in batches. The service must outlive its
 * running reports, since they may use database_ again after suspending.
 */
#include "server/reports/reports_service.h"

#include "core/models/category.h"
#include "core/models/product.h"
#include "core/models/shift.h"
#include "core/models/user.h"
#include "local_db/src/dao/categories_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/products_dao.h"
#include "local_db/src/dao/sales_report_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/dao/users_dao.h"
#include "local_db/src/database/app_database.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelmor {

// A report's running figures live in a fold object shared by its hops. Only the closure running
// on the reader touches it, one hop after the other, and the event loop reads nothing of it
// but the answer the last hop builds.

namespace {

// Stands in the answer as the categoryId of items whose product is not found, with the name below
// it.
constexpr std::string_view kNoCategory = "_none";
constexpr std::string_view kNoCategoryName = "Kategoriyasiz";
constexpr std::string_view kUnknownEmployee = "_unknown";
constexpr std::string_view kUnknownEmployeeName = "Noma'lum";
constexpr std::int64_t kMinuteMicros = 60'000'000;

// A session id wins over the range, which is then not passed on. Otherwise a missing bound becomes
// a default-constructed DateTime.
db::SalesScope salesScope(const ReportScope& scope) {
    if (scope.sessionId) return {.sessionId = scope.sessionId};
    return {.from = scope.from.value_or(DateTime{}), .to = scope.to.value_or(DateTime{})};
}

// The sum divided by the count, or the integer 0 without anything counted.
OrderedJson average(double sum, std::int64_t count) {
    // Without this, 0.0 / 0 would be NaN, which the JSON library writes as null.
    if (count == 0) return 0;
    return sum / static_cast<double>(count);
}

// Rows keyed by text in the order their keys were first seen.
template <typename Row> class KeyedRows {
public:
    // Finds the row of a key or appends an empty one; keys a, b, a give positions 0, 1, 0. The
    // reference holds only until the next new key, whose push_back may move the rows.
    Row& at(const std::string& key) {
        auto [it, fresh] = index_.try_emplace(key, rows_.size());
        if (fresh) rows_.push_back(Row{.key = key});
        return rows_[it->second];
    }
    // Sorting the rows through this reference leaves the positions in index_ stale, so at must not
    // be called afterwards.
    std::vector<Row>& rows() { return rows_; }

private:
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<Row> rows_;
};

// Highest first; rows with equal figures keep the order they were seen in.
template <typename Row, typename Figure> void sortDescending(std::vector<Row>& rows, Figure fig) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return fig(a) > fig(b); });
}

// What one read hands back to the coroutine: the cursor moved past its chunk, and the time the
// chunk took, from which the next size is worked out.
struct Hop {
    db::SalesCursor cursor;
    std::chrono::steady_clock::duration took{};
};

// The orders the next hop reads: as many as fit the budget at the pace of the last hop, at
// most twice or half as many as it read.
int nextHopOrders(int orders, std::chrono::steady_clock::duration took) {
    // With a budget of 10 ms, 100 orders read in 4 ms would let 250 fit, cut to 200 by the
    // doubling limit; 100 read in 40 ms would let 25 fit, raised to 50.
    const double budget = std::chrono::duration<double>(ReportsService::kHopBudget).count();
    // The floor of a microsecond keeps a chunk timed at zero from dividing by zero.
    const double spent = std::max(std::chrono::duration<double>(took).count(), 1e-6);
    const double fitting = static_cast<double>(orders) * budget / spent;
    const double next = std::clamp(fitting, orders / 2.0, orders * 2.0);
    // The fixed limits come last and win: after 20 slow orders the halving gives 10, and the next
    // hop still reads 20.
    return std::clamp(static_cast<int>(next), ReportsService::kMinHopOrders,
                      ReportsService::kMaxHopOrders);
}

// Reads the scope's chunks, one read each, into the fold. Between two hops the reader runs
// whatever was queued meanwhile.
template <typename Fold>
QCoro::Task<void> walkSoldOrders(std::shared_ptr<db::AppDatabase> database, db::SalesScope scope,
                                 std::shared_ptr<Fold> fold) {
    // The parameters are copies because callers pass a temporary scope and await the task in a
    // later statement; a reference would dangle after the first suspension.
    Hop hop;
    int orders = ReportsService::kFirstHopOrders;
    while (!hop.cursor.done) {
        // Runs on the reader with its own copy of the cursor, which comes back advanced in the
        // Hop, and with a share of the fold, which keeps the figures alive as long as the closure.
        auto chunk = [fold, scope, cursor = hop.cursor, orders](db::Db& c) mutable {
            // Timed inside the closure, so that waiting in the reader's queue does not shrink the
            // next chunk.
            const auto start = std::chrono::steady_clock::now();
            fold->read(c, scope, cursor, orders);
            return Hop{cursor, std::chrono::steady_clock::now() - start};
        };
        auto reading = database->read(std::move(chunk));
        hop = co_await std::move(reading);
        orders = nextHopOrders(orders, hop.took);
    }
}

// ---- products and categories ----

struct SalesRow {
    std::string key;
    std::string name;
    std::int64_t qty = 0;
    double revenue = 0.0;
};

OrderedJson salesRowsJson(std::vector<SalesRow>& rows, const char* keyName) {
    sortDescending(rows, [](const SalesRow& r) { return r.revenue; });
    // An explicit array, so that a report without sales is [] and not null.
    OrderedJson answer = OrderedJson::array();
    for (const SalesRow& row : rows) {
        OrderedJson item = OrderedJson::object();
        item[keyName] = row.key;
        item["name"] = row.name;
        item["qty"] = row.qty;
        item["revenue"] = row.revenue;
        answer.push_back(std::move(item));
    }
    return answer;
}

struct ProductsFold {
    KeyedRows<SalesRow> products;

    void read(db::Db& c, const db::SalesScope& scope, db::SalesCursor& cursor, int maxOrders) {
        for (const db::SoldItemFigures& item :
             db::SalesReportDao{}.soldItems(c, scope, cursor, maxOrders)) {
            SalesRow& row = products.at(item.productId);
            row.qty += item.quantity;
            row.revenue += item.totalPrice;
            // Set again by every item, so a product sold under two names stays one row and shows
            // the name read last.
            row.name = item.productName;
        }
    }
};

struct CategoriesFold {
    KeyedRows<SalesRow> categories;
    // Filled as products turn up and kept across hops, so each product is looked up once per
    // report, even one that is not found.
    std::unordered_map<std::string, std::string> categoryOfProduct;

    const std::string& categoryOf(db::Db& c, const std::string& productId) {
        auto [it, fresh] = categoryOfProduct.try_emplace(productId);
        if (fresh) {
            const std::optional<Product> product = db::ProductsDao{}.findById(c, productId);
            // Sales of a product that is not found go under kNoCategory, so they still count.
            it->second = product ? product->categoryId : std::string(kNoCategory);
        }
        return it->second;
    }

    void read(db::Db& c, const db::SalesScope& scope, db::SalesCursor& cursor, int maxOrders) {
        for (const db::SoldItemFigures& item :
             db::SalesReportDao{}.soldItems(c, scope, cursor, maxOrders)) {
            SalesRow& row = categories.at(categoryOf(c, item.productId));
            row.qty += item.quantity;
            row.revenue += item.totalPrice;
        }
    }

    // Runs on the reader after the last chunk, as names need the database: one lookup per category
    // instead of one per item sold.
    OrderedJson answer(db::Db& c) {
        const db::CategoriesDao dao;
        for (SalesRow& row : categories.rows()) {
            if (row.key == kNoCategory) {
                row.name = kNoCategoryName;
            } else {
                const std::optional<Category> category = dao.findById(c, row.key);
                row.name = category ? category->name : row.key;
            }
        }
        return salesRowsJson(categories.rows(), "categoryId");
    }
};

// ---- employees ----

struct EmployeeRow {
    std::string key;
    std::int64_t orderCount = 0;
    double totalSold = 0.0;
};

struct EmployeesFold {
    KeyedRows<EmployeeRow> employees;
    // An empty optional is a remembered answer too: the session is missing or has no user, and is
    // not looked up again.
    std::unordered_map<std::string, std::optional<std::string>> cashierOfSession;

    std::optional<std::string> cashierOf(db::Db& c, const std::string& sessionId) {
        auto [it, fresh] = cashierOfSession.try_emplace(sessionId);
        if (fresh) {
            const std::optional<Shift> session = db::ShiftsDao{}.findById(c, sessionId);
            if (session && !session->userId.empty()) it->second = session->userId;
        }
        return it->second;
    }

    // The employee of the order's earliest status event that names one, else its waiter, else
    // the cashier of its session.
    std::string attribute(db::Db& c, const db::SoldOrderFigures& order,
                          const std::map<std::string, std::optional<std::string>>& byEvent) {
        // An entry with an empty optional counts as no event, and the waiter is tried next: an
        // order with such an entry, waiter w1 and a session goes to w1.
        if (const auto it = byEvent.find(order.id); it != byEvent.end() && it->second)
            return *it->second;
        if (order.waiterId && !order.waiterId->empty()) return *order.waiterId;
        if (order.cashierSessionId) {
            if (std::optional<std::string> cashier = cashierOf(c, *order.cashierSessionId))
                return std::move(*cashier);
        }
        return std::string(kUnknownEmployee);
    }

    void read(db::Db& c, const db::SalesScope& scope, db::SalesCursor& cursor, int maxOrders) {
        const std::vector<db::SoldOrderFigures> orders =
            db::SalesReportDao{}.soldOrders(c, scope, cursor, maxOrders);
        // Events are fetched for the whole chunk in one call rather than order by order, hence the
        // list of ids first.
        std::vector<std::string> ids;
        ids.reserve(orders.size());
        for (const db::SoldOrderFigures& order : orders)
            ids.push_back(order.id);
        const std::map<std::string, std::optional<std::string>> byEvent =
            db::OrderStatusEventsDao{}.attributingEmployeeIdsFor(c, ids);
        for (const db::SoldOrderFigures& order : orders) {
            EmployeeRow& row = employees.at(attribute(c, order, byEvent));
            ++row.orderCount;
            row.totalSold += order.total;
        }
    }

    OrderedJson answer(db::Db& c) {
        std::vector<EmployeeRow>& rows = employees.rows();
        sortDescending(rows, [](const EmployeeRow& r) { return r.totalSold; });
        const db::UsersDao users;
        OrderedJson answer = OrderedJson::array();
        for (const EmployeeRow& row : rows) {
            // The id stays as the name when the user is not found.
            std::string name = row.key;
            if (row.key == kUnknownEmployee) {
                name = kUnknownEmployeeName;
            } else if (const std::optional<User> user = users.findById(c, row.key)) {
                name = user->name;
            }
            OrderedJson item = OrderedJson::object();
            item["employeeId"] = row.key;
            item["name"] = std::move(name);
            item["orderCount"] = row.orderCount;
            item["totalSold"] = row.totalSold;
            item["avgCheck"] = average(row.totalSold, row.orderCount);
            answer.push_back(std::move(item));
        }
        return answer;
    }
};

// ---- summary ----

struct SummaryFold {
    double revenue = 0.0;
    std::int64_t orderCount = 0;
    std::int64_t guestCount = 0;

    void read(db::Db& c, const db::SalesScope& scope, db::SalesCursor& cursor, int maxOrders) {
        for (const db::SoldOrderFigures& order :
             db::SalesReportDao{}.soldOrders(c, scope, cursor, maxOrders)) {
            revenue += order.total;
            ++orderCount;
            guestCount += order.guestCount;
        }
    }

    // The scope is needed again here because the cancelled orders are counted by a query of their
    // own, not by the fold.
    OrderedJson answer(db::Db& c, const db::SalesScope& scope) const {
        OrderedJson answer = OrderedJson::object();
        answer["revenue"] = revenue;
        answer["orderCount"] = orderCount;
        answer["avgCheck"] = average(revenue, orderCount);
        answer["guestCount"] = guestCount;
        answer["cancelledCount"] = db::SalesReportDao{}.cancelledCount(c, scope);
        return answer;
    }
};

// ---- shifts ----

OrderedJson shiftRow(db::Db& c, const Shift& session) {
    // One total per sold order, so the size of the list is the order count: totals 30, 50 and 40
    // give sales 120, count 3 and average 40.
    const std::vector<double> totals = db::SalesReportDao{}.soldTotalsOfSession(c, session.id);
    double sales = 0.0;
    for (double total : totals)
        sales += total;
    const auto count = static_cast<std::int64_t>(totals.size());
    // The name kept in the session is the fallback; a user found under its id overrides it, so a
    // renamed cashier shows the current name.
    std::string cashier = session.userName;
    if (const std::optional<User> user = db::UsersDao{}.findById(c, session.userId))
        cashier = user->name;
    OrderedJson row = OrderedJson::object();
    row["shiftId"] = session.id;
    row["shiftNumber"] = session.shiftNumber;
    row["cashierName"] = std::move(cashier);
    row["totalSales"] = sales;
    row["orderCount"] = count;
    row["avgCheck"] = average(sales, count);
    // Whole minutes, the rest cut off: 150 seconds are 150'000'000 / 60'000'000 = 2. A session
    // without an end time has no duration yet and gives null.
    if (session.endTime)
        row["durationMinutes"] =
            (session.endTime->micros - session.startTime.micros) / kMinuteMicros;
    else
        row["durationMinutes"] = nullptr;
    if (session.variance)
        row["variance"] = *session.variance;
    else
        row["variance"] = nullptr;
    row["open"] = !session.endTime.has_value();
    return row;
}

std::vector<Shift> sessionsOf(db::Db& c, const ReportScope& scope) {
    const db::ShiftsDao shifts;
    // An unknown session id gives an empty list, and so an empty report, not an error.
    if (scope.sessionId) {
        std::vector<Shift> found;
        if (std::optional<Shift> session = shifts.findById(c, *scope.sessionId))
            found.push_back(std::move(*session));
        return found;
    }
    // Without a session id the caller must have set both bounds: they are dereferenced here
    // unchecked.
    return shifts.listOverlappingRange(c, *scope.from, *scope.to);
}

}  // namespace

ReportsService::ReportsService(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

QCoro::Task<OrderedJson> ReportsService::summary(ReportScope scope) {
    const db::SalesScope sales = salesScope(scope);
    auto fold = std::make_shared<SummaryFold>();
    auto walking = walkSoldOrders(database_, sales, fold);
    co_await std::move(walking);
    auto finish = [fold, sales](db::Db& c) { return fold->answer(c, sales); };
    auto finishing = database_->read(std::move(finish));
    co_return co_await std::move(finishing);
}

QCoro::Task<OrderedJson> ReportsService::employees(ReportScope scope) {
    auto fold = std::make_shared<EmployeesFold>();
    auto walking = walkSoldOrders(database_, salesScope(scope), fold);
    co_await std::move(walking);
    auto finish = [fold](db::Db& c) { return fold->answer(c); };
    auto finishing = database_->read(std::move(finish));
    co_return co_await std::move(finishing);
}

QCoro::Task<OrderedJson> ReportsService::categories(ReportScope scope) {
    auto fold = std::make_shared<CategoriesFold>();
    auto walking = walkSoldOrders(database_, salesScope(scope), fold);
    co_await std::move(walking);
    // A last read, as the category names come from the database.
    auto finish = [fold](db::Db& c) { return fold->answer(c); };
    auto finishing = database_->read(std::move(finish));
    co_return co_await std::move(finishing);
}

QCoro::Task<OrderedJson> ReportsService::products(ReportScope scope) {
    auto fold = std::make_shared<ProductsFold>();
    auto walking = walkSoldOrders(database_, salesScope(scope), fold);
    co_await std::move(walking);
    // Sorting and writing the rows is no database work: it stays on the event loop.
    co_return salesRowsJson(fold->products.rows(), "productId");
}

QCoro::Task<OrderedJson> ReportsService::shifts(ReportScope scope) {
    auto list = [scope](db::Db& c) { return sessionsOf(c, scope); };
    auto listing = database_->read(std::move(list));
    const std::vector<Shift> sessions = co_await std::move(listing);
    OrderedJson answer = OrderedJson::array();
    // 45 sessions go in batches of 20, 20 and 5, each a read of its own, so other reads can run in
    // between.
    for (std::size_t first = 0; first < sessions.size(); first += kSessionsPerHop) {
        const std::size_t end = std::min(sessions.size(), first + kSessionsPerHop);
        // The batch is copied into the closure, so the reader never touches the sessions held by
        // the coroutine.
        auto rows = [batch = std::vector<Shift>(
                         sessions.begin() + static_cast<std::ptrdiff_t>(first),
                         sessions.begin() + static_cast<std::ptrdiff_t>(end))](db::Db& c) {
            std::vector<OrderedJson> out;
            for (const Shift& session : batch)
                out.push_back(shiftRow(c, session));
            return out;
        };
        auto reading = database_->read(std::move(rows));
        // Each batch is awaited before the next is queued, so the rows keep the order of the
        // session list.
        std::vector<OrderedJson> batchRows = co_await std::move(reading);
        for (OrderedJson& row : batchRows)
            answer.push_back(std::move(row));
    }
    co_return answer;
}

}  // namespace kelmor
