// Watch operations (watchAll, watchActive, ...): a query's result now, and again after every
// committed write to a table the query reads. Built on AppDatabase::watch; each read is one
// closure on the worker, and results reach the sink on the event loop in order.
#pragma once

#include "core/utils/logger.h"
#include "local_db/src/database/app_database.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelmor::db {

namespace detail {

inline const Logger kWatchQueryLog{"watch_query"};

template <typename Query, typename Sink>
class QueryWatch : public std::enable_shared_from_this<QueryWatch<Query, Sink>> {
public:
    using Result = std::invoke_result_t<Query&, Db&>;

    QueryWatch(AppDatabase& db, const QObject* context, Query query, Sink sink)
        : db_(&db), context_(context), query_(std::move(query)), sink_(std::move(sink)) {}

    // A write landed: read again. Writes that land while a read is on its way are folded into
    // one more read after it, so a burst of writes never queues a burst of reads.
    void refresh() {
        if (stopped_) return;
        if (reading_) {
            again_ = true;
            return;
        }
        readLoop(this->shared_from_this());
    }
    void stop() { stopped_ = true; }

private:
    bool live() const { return !stopped_ && context_ && !db_->isClosed(); }

    static QCoro::Task<void> readLoop(std::shared_ptr<QueryWatch> self) {
        self->reading_ = true;
        do {
            self->again_ = false;
            std::optional<Result> result;
            try {
                result.emplace(co_await self->db_->run(self->query_));
            } catch (const std::exception& e) {
                // The next write reads again; a broken query must not end the stream silently.
                if (self->live()) kWatchQueryLog.warning("A watched query failed", e.what());
            }
            if (!self->live()) break;
            if (result) self->sink_(std::move(*result));
        } while (self->again_ && self->live());
        self->reading_ = false;
    }

    AppDatabase* db_;
    QPointer<const QObject> context_;
    Query query_;
    Sink sink_;
    bool reading_ = false;
    bool again_ = false;
    bool stopped_ = false;
};

}  // namespace detail

// Calls onResult(query's result) on the event loop now and after every committed write to one
// of the tables, until the context object is destroyed or the database closes. query runs on
// the worker (Db& in, a value out) and must capture nothing that lives on the event loop.
// Consecutive writes may be delivered as one result; every result is read after the writes it
// follows have committed.
template <typename Query, typename Sink>
void watchQuery(AppDatabase& db, std::vector<std::string> tables, const QObject* context,
                Query query, Sink onResult) {
    using R = std::invoke_result_t<Query&, Db&>;
    static_assert(std::is_invocable_v<Sink&, R>, "onResult takes the query's result");
    auto watch = std::make_shared<detail::QueryWatch<Query, Sink>>(db, context, std::move(query),
                                                                   std::move(onResult));
    db.watch(std::move(tables), context, [watch] { watch->refresh(); });
    QObject::connect(&db, &AppDatabase::closed, context, [watch] { watch->stop(); });
    watch->refresh();
}

}  // namespace kelmor::db
