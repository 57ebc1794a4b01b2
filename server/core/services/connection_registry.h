// The terminals that hold a live WebSocket to the hub, in the order they connected, with a
// change notice after each change. Touched only on the event-loop thread.
#pragma once

#include "core/utils/date_time.h"

#include "core/utils/json_fwd.h"

#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace kelmor {

struct ClientConnection {
    std::string deviceId;
    std::string role;
    std::string remoteAddress;
    std::optional<std::string> employeeId;
    std::optional<std::string> employeeName;
    DateTime connectedAt = DateTime::now();
    DateTime lastSeenAt = connectedAt;
    std::vector<std::string> subscribedEvents;  // always empty: filters live in the hub

    bool operator==(const ClientConnection&) const = default;
    // "deviceId", "role", "remoteAddress", "employeeId" and "employeeName" (left out when none),
    // "connectedAt", "lastSeenAt" (ISO 8601 local time), "subscribedEvents".
    OrderedJson toJson() const;
};

class ConnectionRegistry : public QObject {
    Q_OBJECT
public:
    explicit ConnectionRegistry(QObject* parent = nullptr) : QObject(parent) {}

    // Stores the connection under its device id, replacing an older one of the device.
    void registerConnection(ClientConnection connection);
    // Sets the device's lastSeenAt to now; no change notice.
    void touch(const std::string& deviceId);
    // Removes the device's connection; a change notice only when there was one.
    void unregister(const std::string& deviceId);

    std::vector<ClientConnection> all() const { return connections_; }
    int count() const { return static_cast<int>(connections_.size()); }

    // Ends the change notices.
    void dispose();

signals:
    // The whole list after a change; delivered from the event loop after the change returned.
    void changed(const std::vector<kelmor::ClientConnection>& connections);

private:
    void announce();

    std::vector<ClientConnection> connections_;
    bool disposed_ = false;
};

}  // namespace kelmor
