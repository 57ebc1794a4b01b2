/*
 * Defines the event bus and the buffers and counts that live beside it in the container. The
 * print-result buffer fills from the bus and the log buffer from the root logger; each keeps its
 * subscription so that disposal can end it. The records feed and the outbox counts are thin
 * readers over the log buffer and the database.
 */
#include "server/bootstrap/event_providers.h"

#include "server/bootstrap/shell_providers.h"
#include "server/core/services/database_outbox_stats.h"

namespace kelmor {

const ServiceDef<EventBus>& eventBusProvider() {
    static const ServiceDef<EventBus> def(
        "eventBus", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<EventBus>> {
            auto bus = std::make_shared<EventBus>();
            // The bus is closed by a callback instead of by its last owner, since other services
            // may still hold a pointer to it.
            scope.onDispose([bus] { bus->dispose(); });
            co_return bus;
        });
    return def;
}

const ServiceDef<PrintResultBuffer>& printResultBufferProvider() {
    static const ServiceDef<PrintResultBuffer> def(
        "printResultBuffer",
        [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<PrintResultBuffer>> {
            auto bus = co_await scope.watch(eventBusProvider());
            auto buffer = std::make_shared<PrintResultBuffer>();
            // The connection is kept because disposal must cut exactly this subscription. It is
            // cut before the buffer is disposed, so no result arrives at a buffer that has already
            // shut down.
            const QMetaObject::Connection subscription = buffer->attach(*bus);
            scope.onDispose([buffer, subscription] {
                QObject::disconnect(subscription);
                buffer->dispose();
            });
            co_return buffer;
        });
    return def;
}

const ServiceDef<LogBuffer>& logBufferProvider() {
    static const ServiceDef<LogBuffer> def(
        "logBuffer", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<LogBuffer>> {
            auto buffer = std::make_shared<LogBuffer>();
            // The root logger is outside the container and does not go away with it. Without the
            // unsubscribe below it would keep a sink for a disposed buffer.
            const logging::SinkId subscription = buffer->attachToLoggerRoot();
            scope.onDispose([buffer, subscription] {
                logging::unsubscribe(subscription);
                buffer->dispose();
            });
            co_return buffer;
        });
    return def;
}

const ServiceDef<LogRecordsFeed>& logRecordsProvider() {
    static const ServiceDef<LogRecordsFeed> def(
        "logRecords", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<LogRecordsFeed>> {
            // Taken as a pointer to const: the feed reads the records and cannot change the
            // buffer.
            std::shared_ptr<const LogBuffer> buffer = co_await scope.watch(logBufferProvider());
            co_return std::make_shared<LogRecordsFeed>(std::move(buffer));
        });
    return def;
}

const ServiceDef<OutboxStatsSource>& outboxStatsProvider() {
    static const ServiceDef<OutboxStatsSource> def(
        "outboxStats", [](ServiceScope& scope) -> QCoro::Task<std::shared_ptr<OutboxStatsSource>> {
            auto database = co_await scope.watch(databaseProvider());
            // The database is watched, so a rebuilt database brings a new source along.
            co_return std::make_shared<DatabaseOutboxStats>(std::move(database));
        });
    return def;
}

}  // namespace kelmor
