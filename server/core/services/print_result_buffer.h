// The last 100 print results seen on the event bus ("print.status" payloads stamped with the
// time they arrived), for the monitoring window's print tools.
#pragma once

#include "core/utils/json_fwd.h"

#include <nlohmann/json.hpp>

#include <QObject>

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kelmor {

class EventBus;

class PrintResultBuffer : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kCapacity = 100;

    explicit PrintResultBuffer(QObject* parent = nullptr);

    // Follow the bus from now on; disconnect the returned connection to stop.
    QMetaObject::Connection attach(EventBus& bus);

    // Appends one result, dropping the oldest when full, and announces it.
    void add(OrderedJson result);
    // Oldest first.
    std::vector<OrderedJson> results() const { return {queue_.begin(), queue_.end()}; }

    // Like EventBus::listen: each added result, delivered later on the listener's event loop.
    // A listener that throws has its failure logged; the exception goes no further.
    template <typename Functor>
    QMetaObject::Connection listen(const QObject* context, Functor&& listener) {
        return connect(
            this, &PrintResultBuffer::resultAdded, context,
            [listener = std::forward<Functor>(listener)](const OrderedJson& result) mutable {
                try {
                    listener(result);
                } catch (...) {
                    logListenerFailure();
                }
            },
            Qt::QueuedConnection);
    }

    // Stops announcing and empties the buffer.
    void dispose();

signals:
    void resultAdded(const kelmor::OrderedJson& result);

private:
    // Inside a catch block only: logs the exception being handled.
    static void logListenerFailure() noexcept;

    std::deque<OrderedJson> queue_;
    bool disposed_ = false;
};

}  // namespace kelmor
