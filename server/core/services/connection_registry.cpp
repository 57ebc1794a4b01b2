#include "server/core/services/connection_registry.h"

#include <nlohmann/json.hpp>

#include <QMetaObject>

#include <algorithm>
#include <cstdio>

namespace kelmor {

namespace {
std::string isoLocal(const DateTime& t) {
    const DateTimeFields f = fieldsOf(t.toLocal());
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", f.year, f.month, f.day,
                  f.hour, f.minute, f.second, f.microsecond / 1000);
    std::string out = buf;
    if (f.microsecond % 1000 != 0) {
        std::snprintf(buf, sizeof buf, "%03d", f.microsecond % 1000);
        out += buf;
    }
    return out;
}
} // namespace

nlohmann::ordered_json ClientConnection::toJson() const {
    nlohmann::ordered_json j{
        {"deviceId", deviceId}, {"role", role}, {"remoteAddress", remoteAddress}};
    if (employeeId) j["employeeId"] = *employeeId;
    if (employeeName) j["employeeName"] = *employeeName;
    j["connectedAt"] = isoLocal(connectedAt);
    j["lastSeenAt"] = isoLocal(lastSeenAt);
    j["subscribedEvents"] = subscribedEvents;
    return j;
}

void ConnectionRegistry::registerConnection(ClientConnection connection) {
    auto it =
        std::find_if(connections_.begin(), connections_.end(),
                     [&](const ClientConnection& c) { return c.deviceId == connection.deviceId; });
    if (it != connections_.end()) connections_.erase(it);
    connections_.push_back(std::move(connection));
    announce();
}

void ConnectionRegistry::touch(const std::string& deviceId) {
    for (auto& c : connections_) {
        if (c.deviceId == deviceId) c.lastSeenAt = DateTime::now();
    }
}

void ConnectionRegistry::unregister(const std::string& deviceId) {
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
    QMetaObject::invokeMethod(
        this,
        [this, snapshot = connections_] {
            if (!disposed_) emit changed(snapshot);
        },
        Qt::QueuedConnection);
}

} // namespace kelmor
