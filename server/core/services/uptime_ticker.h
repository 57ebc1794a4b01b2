// The current local time once at once and then every second, for the uptime the operator
// window shows; it ticks until it is stopped.
#pragma once

#include "core/utils/date_time.h"

#include <QObject>
#include <QTimer>

namespace kelmor {

class UptimeTicker : public QObject {
    Q_OBJECT
public:
    explicit UptimeTicker(QObject* parent = nullptr);

    const DateTime& latest() const { return latest_; }
    void stop() { timer_.stop(); }
    bool isTicking() const { return timer_.isActive(); }

signals:
    void ticked(const kelmor::DateTime& now);

private:
    QTimer timer_;
    DateTime latest_;
};

}  // namespace kelmor
