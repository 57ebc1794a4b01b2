#include "server/core/services/log_buffer.h"

namespace kelmor {

LogBuffer::LogBuffer(QObject* parent) : QObject(parent) {}

void LogBuffer::add(LogRecord record) {
    if (queue_.size() >= kCapacity) queue_.pop_front();
    queue_.push_back(std::move(record));
    if (!disposed_) Q_EMIT recordAdded(queue_.back());
}

logging::SinkId LogBuffer::attachToLoggerRoot() {
    return logging::subscribe([this](const LogRecord& record) { add(record); });
}

void LogBuffer::dispose() {
    disposed_ = true;
    queue_.clear();
}

LogRecordsFeed::LogRecordsFeed(std::shared_ptr<const LogBuffer> buffer, QObject* parent)
    : QObject(parent), buffer_(std::move(buffer)), latest_(buffer_->records()) {
    // The buffer's announcements arrive in a later turn of the loop, so the list taken then
    // holds that record and any added since.
    connect(
        buffer_.get(), &LogBuffer::recordAdded, this,
        [this] {
            latest_ = buffer_->records();
            Q_EMIT recordsChanged(latest_);
        },
        Qt::QueuedConnection);
}

}  // namespace kelmor
