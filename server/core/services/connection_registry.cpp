/*
 * Keeps one entry per device id in a plain vector and tells listeners when the list changes.
 * Registering and unregistering change the vector and then call announce(), which queues a copy of
 * the list for the event loop; touch() only updates a time. After dispose() the list can still
 * change, but no notice goes out.
 */
#include "server/core/services/connection_registry.h"

#include "core/utils/thread_checks.h"

#include <nlohmann/json.hpp>

#include <QMetaObject>

#include <algorithm>

namespace kelmor {

OrderedJson ClientConnection::toJson() const {
    OrderedJson j{{"deviceId", deviceId}, {"role", role}, {"remoteAddress", remoteAddress}};
    if (employeeId) j["employeeId"] = *employeeId;
    if (employeeName) j["employeeName"] = *employeeName;
    j["connectedAt"] = connectedAt.toLocal().toIsoString();
    j["lastSeenAt"] = lastSeenAt.toLocal().toIsoString();
    j["subscribedEvents"] = subscribedEvents;
    return j;
}

void ConnectionRegistry::registerConnection(ClientConnection connection) {
    assertOnEventLoop();
    auto it =
        std::find_if(connections_.begin(), connections_.end(),
                     [&](const ClientConnection& c) { return c.deviceId == connection.deviceId; });
    // The old entry is erased rather than overwritten, so a device that reconnects moves to the
    // end and the list stays in connection order.
    if (it != connections_.end()) connections_.erase(it);
    connections_.push_back(std::move(connection));
    announce();
}

void ConnectionRegistry::touch(const std::string& deviceId) {
    assertOnEventLoop();
    for (auto& c : connections_) {
        if (c.deviceId == deviceId) c.lastSeenAt = DateTime::now();
    }
}

void ConnectionRegistry::unregister(const std::string& deviceId) {
    assertOnEventLoop();
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const ClientConnection& c) { return c.deviceId == deviceId; });
    if (it == connections_.end()) return;
    connections_.erase(it);
    announce();
}

void ConnectionRegistry::dispose() {
    disposed_ = true;
}

void ConnectionRegistry::announce() {
    if (disposed_) return;
    // Queued, so a listener never runs inside the change that caused it. Each notice carries its
    // own snapshot: two quick changes give two notices, each with the list as it was then.
    QMetaObject::invokeMethod(
        this,
        [this, snapshot = connections_] {
            // Checked again because dispose() may run between queueing and delivery.
            if (!disposed_) emit changed(snapshot);
        },
        Qt::QueuedConnection);
}

}  // namespace kelmor
