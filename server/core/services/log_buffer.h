// The last 500 log records of the process, kept in memory for the monitoring window's logs
// section, and announced one by one as they arrive.
#pragma once

#include "core/utils/logger.h"

#include <QObject>

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace kelmor {

class LogBuffer : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kCapacity = 500;

    explicit LogBuffer(QObject* parent = nullptr);

    // Appends the record, dropping the oldest when full, and announces it unless disposed.
    void add(LogRecord record);
    // A copy, oldest first: later records do not change it.
    std::vector<LogRecord> records() const { return {queue_.begin(), queue_.end()}; }
    // Empties the buffer without announcing anything.
    void clear() { queue_.clear(); }

    // Each added record, delivered later on the listener's event loop (never inside add), while
    // `context` lives or until the connection is disconnected.
    template <typename Functor>
    QMetaObject::Connection listen(const QObject* context, Functor&& listener) {
        return connect(this, &LogBuffer::recordAdded, context, std::forward<Functor>(listener),
                       Qt::QueuedConnection);
    }

    // Adds every record of the root log stream from now on; unsubscribe the id to stop.
    logging::SinkId attachToLoggerRoot();

    // Stops announcing and empties the buffer. Records added later are kept but not announced.
    void dispose();

signals:
    void recordAdded(const kelmor::LogRecord& record);

private:
    std::deque<LogRecord> queue_;
    bool disposed_ = false;
};

// What the logs section shows: the whole buffer when it starts following, then the whole buffer
// again after each record the buffer announces. A clear shows only with the next record.
class LogRecordsFeed : public QObject {
    Q_OBJECT
public:
    explicit LogRecordsFeed(std::shared_ptr<const LogBuffer> buffer, QObject* parent = nullptr);

    // The last list the feed gave.
    const std::vector<LogRecord>& latest() const { return latest_; }

signals:
    void recordsChanged(const std::vector<kelmor::LogRecord>& records);

private:
    // Held, so that an announcement still on its way never finds the buffer gone.
    std::shared_ptr<const LogBuffer> buffer_;
    std::vector<LogRecord> latest_;
};

}  // namespace kelmor
