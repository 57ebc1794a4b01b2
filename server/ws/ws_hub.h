// The LAN side of the event bus: one live WebSocket per terminal device. Forwards every bus
// message to the devices whose subscription matches (or to the one device it targets),
// re-publishes what terminals send, and drops devices that stop answering its heartbeat.
//
// The hub may live on a thread of its own (the server gives it one, so that handing every event
// to every terminal's socket does not weigh on the event loop): its public calls may then come
// from the thread that made it, and it reaches the connection registry only through calls posted
// to the registry's thread. The hub's thread never waits for the threads that call it.
#pragma once

#include "core/ws/ws_message.h"
#include "server/core/services/rate_limiter.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QTcpSocket;
class QWebSocket;

namespace kelmor {

class ConnectionRegistry;
class EventBus;

class WsHub : public QObject {
    Q_OBJECT
public:
    // One slow or hostile peer must not grow the server's memory without bound, nor many of
    // them together. A terminal that falls behind loses nothing it cannot get back: it reads
    // the board and its orders afresh when it connects again.
    struct Limits {
        std::uint64_t maxIncomingMessageBytes = 1024 * 1024;  // frames and whole messages
        std::int64_t maxBacklogBytes = 1024 * 1024;           // unsent bytes before a drop
        // Unsent bytes of all terminals together. Past it, a terminal that is more than
        // slowBacklogBytes behind is dropped at its next message; one that keeps up (a few
        // frames in flight) is not.
        std::int64_t maxTotalBacklogBytes = 32 * 1024 * 1024;
        std::int64_t slowBacklogBytes = 64 * 1024;
        // After terminals were dropped with their backlogs, the memory they held goes back to
        // the system this long after the last drop.
        std::chrono::milliseconds releaseMemoryAfter{2000};
        std::chrono::milliseconds closeGrace{5000};  // a closing peer that never answers is cut
        std::chrono::milliseconds stopGrace{1000};   // how long stop() waits for close handshakes
        // "print.requested" frames of one device: a burst, then a steady rate. A terminal
        // composes its receipts, so a runaway one must not keep every printer of the branch busy.
        int printBurst = 20;
        double printPerSecond = 2.0;
        // Control frames (pings, pongs, closes) of one device: a burst, then a steady rate;
        // past it the device is cut. Qt answers every ping with a pong of its size on its own,
        // and a device that pings and never reads would pile those up in our memory.
        int controlFrameBurst = 20;
        double controlFramesPerSecond = 2.0;
        // Frames of one device that are no message it may send (not JSON, binary, a type only
        // the server raises): a burst, then a steady rate; past it the device is cut. They reach
        // the log once a report interval at most, with a count.
        int badFrameBurst = 20;
        double badFramesPerSecond = 1.0;
        std::chrono::milliseconds badFrameReportInterval{60000};
        // Warning lines about devices (cut, bad frames, failed sends) of all devices together:
        // a burst, then a steady rate, so that a host connecting again and again under new
        // device ids cannot fill the log either. The lines left out are counted, and the count
        // is written once this long after the first of them.
        int deviceWarningBurst = 100;
        double deviceWarningsPerSecond = 1.0;
        std::chrono::milliseconds heldWarningReport{60000};
    };

    WsHub(EventBus& bus, ConnectionRegistry& registry, std::chrono::milliseconds heartbeatInterval,
          Limits limits, QObject* parent = nullptr);
    WsHub(EventBus& bus, ConnectionRegistry& registry, std::chrono::milliseconds heartbeatInterval,
          QObject* parent = nullptr)
        : WsHub(bus, registry, heartbeatInterval, Limits{}, parent) {}
    ~WsHub() override;

    // Subscribes to the bus and starts the heartbeat; a second call only logs again. Returns
    // once the hub listens.
    void start();

    // Takes over an open socket of a device. A device that is already attached is replaced:
    // its old socket is closed and no longer counts as the device's. `earlyFrames` are text
    // frames the socket received before it could be attached (an empty text stands for a binary
    // frame); they are handled first, in order. From another thread than the hub's, the socket
    // (a parentless one on the caller's thread) moves to the hub's and is attached there.
    void attach(QWebSocket* socket, const std::string& deviceId,
                const std::optional<std::string>& employeeId,
                const std::optional<std::string>& employeeName, const std::string& remoteAddress,
                const std::string& role, const std::vector<std::string>& earlyFrames = {});

    // Stops listening and the heartbeat, closes every socket and forgets every device.
    QCoro::Task<void> stop();

    // From any thread; from another than the hub's they wait for the hub's thread.
    std::size_t subscriberCount() const;
    // The unsent bytes of every attached terminal's socket.
    std::int64_t backlogBytes() const;
    bool isAttached(const std::string& deviceId) const;

signals:
    // Every decoded frame a device sends, after it has been handled; on the hub's thread.
    void inbound(const std::string& deviceId, const kelmor::WsMessage& message);

private:
    struct Subscriber;
    using SubscriberPtr = std::shared_ptr<Subscriber>;
    // One encoded message, made into its frame once for every terminal it goes to.
    class Frame;

    // Who a socket handed over from another thread belongs to.
    struct Arrival {
        std::string deviceId;
        std::optional<std::string> employeeId;
        std::optional<std::string> employeeName;
        std::string remoteAddress;
        std::string role;
    };
    // attach() from another thread: moves the socket to the hub's and attaches it there.
    void handOver(QWebSocket* socket, Arrival arrival, const std::vector<std::string>& earlyFrames);
    void handleFrame(const SubscriberPtr& sub, const std::string& text);
    // A frame the device may not send: counted, reported now and then, and past its rate the
    // device is cut.
    void badFrame(const SubscriberPtr& sub, const std::string& reason);
    // A control frame the device sent, which Qt has answered.
    void controlFrame(const SubscriberPtr& sub);
    // Cuts a device whose socket holds more unsent bytes than it (or all together) may.
    // False when it was cut.
    bool checkBacklog(const SubscriberPtr& sub);
    void handleInbound(const SubscriberPtr& sub, const WsMessage& message);
    // False when the device has sent print jobs faster than its rate; it is told which job was
    // refused.
    bool admitPrintRequest(const SubscriberPtr& sub, const WsMessage& message);
    void dispatch(const WsMessage& message);
    void heartbeat();
    void broadcast(const WsMessage& message, const std::string* excludeDeviceId = nullptr);
    // Sends an encoded message; false (and the device detached) when the send failed. With
    // `direct`, a frame that may go straight to the device's TCP connection is counted as sent
    // and its connection is added there instead, for the caller to write to with the others.
    bool send(const SubscriberPtr& sub, Frame& frame, std::vector<QTcpSocket*>* direct = nullptr);
    void sendMessage(const SubscriberPtr& sub, const WsMessage& message);
    void detach(const std::string& deviceId, const Subscriber* ending);
    // Cuts a terminal that fell too far behind: one log line, one detach.
    void dropBehind(const SubscriberPtr& sub, const std::string& why);
    // Detaches a device and ends its connection, with one log line. The connection ends in the
    // next turn of the loop: this may run inside the socket's own reading.
    void cut(const SubscriberPtr& sub, const std::string& logLine);
    // Tells the others of the devices detached meanwhile; outside any send loop, so that a
    // detach during a broadcast never starts a broadcast of its own inside it.
    void announceDetached();
    void closeSocket(QWebSocket* socket);
    // A warning line about a device, within the limit on such lines.
    void warnAboutDevice(const std::string& line);
    void reportHeldWarnings();
    std::vector<SubscriberPtr> snapshot() const;
    // Counts the unsent bytes of these terminals afresh into the hub's total.
    void recountBacklog(const std::vector<SubscriberPtr>& subscribers);
    // What stop() does, on the hub's thread.
    QCoro::Task<void> stopHere();
    // Runs `call` on the hub's thread and waits for its result.
    template <class F> auto onHubThread(F call) const -> decltype(call());
    // Runs `call` with the registry on the registry's thread: at once when that is this one,
    // otherwise posted there, in order.
    template <class F> void toRegistry(F call);

    EventBus& bus_;
    ConnectionRegistry& registry_;
    std::chrono::milliseconds heartbeatInterval_;
    Limits limits_;
    std::unordered_map<std::string, SubscriberPtr> subscribers_;
    QMetaObject::Connection busSubscription_;
    QTimer heartbeatTimer_;
    RateLimiter printRequests_;
    RateLimiter controlFrames_;
    RateLimiter badFrames_;
    RateLimiter deviceWarnings_;
    int heldWarnings_ = 0;  // lines about devices left out since the last count was written
    QTimer heldWarningReport_;
    std::unordered_set<std::string> refusingPrints_;  // devices whose last print job was refused
    std::vector<std::string> detachedUnannounced_;
    int sending_ = 0;  // send loops under way (a broadcast, the heartbeat)
    // Unsent bytes of all sockets as last counted, plus what was handed over since.
    std::int64_t backlog_ = 0;
    bool warnedUnwatched_ = false;  // a socket's control frames could not be watched
    QTimer releaseMemory_;
};

}  // namespace kelmor
