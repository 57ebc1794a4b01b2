// Keeps one WebSocket to the cloud open for live order, payment and table events: subscribes,
// answers and sends pings, reopens a silent or lost connection with a growing delay, and puts
// every cloud event on the event bus as "cloud.event.received". The access token travels in the
// URL's query, as the cloud requires, so the URL is never logged with its query, a plain "ws://"
// URL is accepted only towards this machine, and TLS errors are never ignored.
#pragma once

#include "core/utils/clock.h"
#include "core/utils/timer_source.h"
#include "server/core/ports/cloud_ws_state.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWebSocket;

namespace kelmor {

class EventBus;

struct CloudWsClientDeps {
    std::string url;  // the configured address; "token" is set in its query at each open
    std::function<QCoro::Task<std::optional<std::string>>()> readAccessToken;
    std::shared_ptr<EventBus> bus;
    std::chrono::milliseconds heartbeat{10'000};
    std::chrono::milliseconds minBackoff{1'000};
    std::chrono::milliseconds maxBackoff{60'000};
    const TimerSource* timers = &qtTimers();
    const Clock* clock = &systemClock();
};

// Made with std::make_shared: an open under way keeps a weak reference only.
class CloudWsClient final : public QObject, public std::enable_shared_from_this<CloudWsClient> {
    Q_OBJECT
public:
    explicit CloudWsClient(CloudWsClientDeps deps);
    ~CloudWsClient() override;

    // std::logic_error "CloudWsClient already stopped — create a new instance" after stop.
    void start();
    // For good: timers cancelled, the connection closed, `disconnected` published, the state
    // feed closed.
    QCoro::Task<void> stop();

    // The server's cloud session ended (false) or began (true). Without one the connection,
    // opened with a token the cloud no longer honours, is closed and none is opened; a new
    // session opens one at once.
    void sessionChanged(bool held);

    const CloudWsState& state() const { return states_->current(); }
    std::shared_ptr<CloudWsStateFeed> states() const { return states_; }
    bool isStopped() const { return stopped_; }
    // The delay the next reconnect will wait.
    std::chrono::milliseconds nextBackoff() const { return backoff_; }

    // The configured URL as it may be shown: scheme, host, port and path, no query.
    static std::string displayUrl(const std::string& url);
    // Why the URL is refused, none when it may be opened: only "wss://", or "ws://" to the
    // loopback.
    static std::optional<std::string> refusalOf(const std::string& url);

private:
    static QCoro::Task<void> connectOnce(std::weak_ptr<CloudWsClient> weak, std::uint64_t attempt);
    void openSocket(const std::string& token);
    void onHandshakeDone();
    void onFrame(const QString& text);
    void onSocketError();
    void onSocketClosed();
    void heartbeat();
    void scheduleReconnect();
    void dropSocket(bool closeGracefully);
    void send(const std::string& text);
    void publish(CloudWsState state);
    // The text with the token's value hidden (an error string may quote the request URL).
    std::string scrub(std::string text) const;

    CloudWsClientDeps deps_;
    std::shared_ptr<CloudWsStateFeed> states_;
    QPointer<QWebSocket> socket_;
    std::unique_ptr<TimerHandle> heartbeatTimer_;
    std::unique_ptr<TimerHandle> reconnectTimer_;
    std::chrono::milliseconds backoff_;
    bool stopped_ = false;
    bool refused_ = false;
    bool toldNoToken_ = false;   // "no token" is logged once until a connection opens
    std::uint64_t attempt_ = 0;  // each open; late completions of an older one are ignored
    std::string token_;          // of the open connection, for scrubbing texts
    DateTime lastFrameAt_;
};

}  // namespace kelmor
