/*
 * Stores the time at construction, then refreshes it before each one-second signal, so slots that
 * read latest() see the emitted time.
 */
#include "server/core/services/uptime_ticker.h"

namespace kelmor {

UptimeTicker::UptimeTicker(QObject* parent) : QObject(parent), latest_(DateTime::now()) {
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] {
        latest_ = DateTime::now();
        emit ticked(latest_);
    });
    timer_.start();
}

}  // namespace kelmor
