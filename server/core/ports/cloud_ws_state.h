// The cloud WebSocket client's connection as the faces show it ("/metrics", the window's cloud
// section); the cloud synchronisation's client reports it. Numbered as the metrics gauge shows it.
#pragma once

#include "core/utils/date_time.h"

#include <QObject>

#include <optional>
#include <string>
#include <utility>

namespace kelmor {

enum class CloudWsStatus : int { disconnected = 0, connecting = 1, connected = 2, error = 3 };

// One state of the connection; the error text only with `error`.
struct CloudWsState {
    CloudWsStatus status = CloudWsStatus::disconnected;
    std::optional<std::string> error;
    DateTime at;

    static CloudWsState disconnected(DateTime at = DateTime::now()) {
        return {CloudWsStatus::disconnected, std::nullopt, at};
    }
    static CloudWsState connecting(DateTime at = DateTime::now()) {
        return {CloudWsStatus::connecting, std::nullopt, at};
    }
    static CloudWsState connected(DateTime at = DateTime::now()) {
        return {CloudWsStatus::connected, std::nullopt, at};
    }
    static CloudWsState failed(std::string error, DateTime at = DateTime::now()) {
        return {CloudWsStatus::error, std::move(error), at};
    }
    bool operator==(const CloudWsState&) const = default;
};

// The current state and every later one. Once closed it keeps its last state and announces
// nothing more.
class CloudWsStateFeed : public QObject {
    Q_OBJECT
public:
    explicit CloudWsStateFeed(CloudWsState initial = CloudWsState::disconnected())
        : current_(std::move(initial)) {}

    const CloudWsState& current() const { return current_; }
    bool isClosed() const { return closed_; }

    void publish(const CloudWsState& state) {
        if (closed_) return;
        current_ = state;
        emit changed(current_);
    }
    void close() { closed_ = true; }

signals:
    void changed(const kelmor::CloudWsState& state);

private:
    CloudWsState current_;
    bool closed_ = false;
};

}  // namespace kelmor
