/*
 * Wraps each read of stored orders in a lambda that copies its arguments and runs on the database
 * through AppDatabase::run. Where an answer needs several queries, one lambda makes them all, so
 * the caller waits once and gets a complete value. A missing order is reported as an empty
 * optional, not as an exception.
 */
#include "server/features/orders/order_reads.h"

#include "local_db/src/database/app_database.h"

#include <utility>

namespace kelmor {

namespace {

bool fromDeliveryAggregator(const Order& order) {
    return order.source == OrderSource::uzumTezkor || order.source == OrderSource::yandexEats;
}

}  // namespace

OrderReads::OrderReads(std::shared_ptr<db::AppDatabase> database)
    : database_(std::move(database)) {}

QCoro::Task<db::OrderListPage> OrderReads::listPage(db::OrderListQuery query, std::int64_t offset,
                                                    int pageSize) {
    auto list = [query, offset, pageSize](db::Db& c) {
        return db::OrdersDao{}.listPage(c, query, offset, pageSize);
    };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

QCoro::Task<OrderDetail> OrderReads::detail(std::string orderId) {
    auto read = [orderId](db::Db& c) {
        OrderDetail detail;
        // The view is used only inside the callback, which copies out the text and the version.
        // For an unknown id the callback leaves both unset.
        db::OrdersDao{}.visitById(c, orderId, [&](const db::StoredOrderView& row) {
            detail.orderText = db::OrdersDao::textOfStored(row);
            detail.version = row.version;
        });
        // An unknown order returns here with an empty history, sparing the second query.
        if (!detail.orderText) return detail;
        detail.history = db::OrderStatusEventsDao{}.historyOf(c, orderId);
        return detail;
    };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<std::optional<Order>> OrderReads::find(std::string orderId) {
    auto find = [orderId](db::Db& c) { return db::OrdersDao{}.findById(c, orderId); };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<OrderWithVersion> OrderReads::findWithVersion(std::string orderId) {
    // Order and version are read in the same lambda, so no other co_await of this method comes
    // between them.
    auto read = [orderId](db::Db& c) {
        return OrderWithVersion{db::OrdersDao{}.findById(c, orderId),
                                db::OrdersDao{}.currentVersion(c, orderId)};
    };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<std::vector<Order>> OrderReads::listActive() {
    auto read = [](db::Db& c) { return db::OrdersDao{}.listActive(c); };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

QCoro::Task<std::map<std::string, db::AggregatorOrderRow>>
OrderReads::aggregatorRows(std::optional<std::vector<std::string>> orderIds) {
    auto read = [orderIds = std::move(orderIds)](db::Db& c) {
        std::vector<std::string> ids;
        // An empty list is not the same as no list: it asks for no orders and gets no rows, while
        // an absent one selects the active aggregator orders.
        if (orderIds) {
            ids = *orderIds;
        } else {
            // The active orders are loaded whole and filtered here by source; the rows are then
            // fetched for all the ids together.
            for (const Order& order : db::OrdersDao{}.listActive(c))
                if (fromDeliveryAggregator(order)) ids.push_back(order.id);
        }
        return db::AggregatorOrdersDao{}.byOrderIds(c, ids);
    };
    auto reading = database_->run(std::move(read));
    co_return co_await std::move(reading);
}

}  // namespace kelmor
