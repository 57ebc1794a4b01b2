// The one envelope of every WebSocket frame and every event bus message, the fixed event and
// control type names, and the subscription-pattern matcher.
#pragma once

#include "core/enums/enum_traits.h"
#include "core/utils/json_fwd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor {

KELMOR_ENUM(WsEventType, deviceConnected, deviceDisconnected, orderCreated, orderUpdated,
            orderStatusChanged, orderItemsChanged, orderItemStatusChanged, orderLockTaken,
            paymentCompleted, tableStatusChanged, reservationCreated, reservationStatusChanged,
            reservationTablesChanged, reservationDeleted, displayOrderUpdate, displayIdle,
            printRequested, printStatus, fiscalBlocked, fiscalUnblocked, cloudEventReceived,
            subscribe, unsubscribe, ping, pong, ack, error);

// "order.created" for orderCreated.
std::string_view wireName(WsEventType type);

// The payload of an envelope: a JSON object, or absent. Shared and read-only, so that copying
// an envelope (once per listener and per receiving socket) never copies the JSON.
class WsPayload {
public:
    WsPayload() = default;
    // Throws std::invalid_argument when the value is not a JSON object.
    WsPayload(const OrderedJson& object);  // NOLINT(google-explicit-constructor)
    WsPayload(OrderedJson&& object);       // NOLINT(google-explicit-constructor)

    bool has_value() const { return json_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const OrderedJson& operator*() const { return *json_; }
    const OrderedJson* operator->() const { return json_.get(); }

    // By JSON value, absent equal only to absent.
    bool operator==(const WsPayload& other) const;

private:
    std::shared_ptr<const OrderedJson> json_;
};

struct WsMessage {
    std::string type{};
    WsPayload payload{};
    std::optional<std::string> requestId{};
    std::optional<std::int64_t> lsn{};
    std::optional<std::string> targetDeviceId{};

    bool operator==(const WsMessage&) const = default;

    static WsMessage event(WsEventType type, WsPayload payload = {},
                           std::optional<std::string> requestId = std::nullopt,
                           std::optional<std::int64_t> lsn = std::nullopt,
                           std::optional<std::string> targetDeviceId = std::nullopt);

    // The object with "type" first, then each present field in declaration order.
    OrderedJson toJson() const;
    // Throws DecodingError for a wrong key type; keys other than the five are ignored.
    static WsMessage fromJson(const OrderedJson& json);

    // Compact JSON text of toJson().
    std::string encode() const;
    // Parses text that must hold a JSON object; throws DecodingError, and nothing else, otherwise.
    static WsMessage decode(std::string_view text);
};

// True when the type falls under the patterns: an empty list or "*" matches everything, a
// pattern equal to the type matches, and a pattern ending ".*" matches every type that begins
// with the pattern less its "*". Exact and case-sensitive.
bool wsSubscriptionMatches(const std::vector<std::string>& patterns, std::string_view type);

// True for the types the server raises for its own listeners only, which no terminal is sent:
// a cloud event is the raw material of a change (with whatever secrets the cloud sent along),
// and terminals hear of the change under its own type once the server has applied it.
bool wsInternalType(std::string_view type);

}  // namespace kelmor
