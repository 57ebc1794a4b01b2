/*
 * Converts WebSocket messages between their typed form and JSON text, and matches message types
 * against subscription patterns. Incoming text passes through decode, which parses it, and
 * fromJson, which checks the fields; syntax errors and wrongly typed fields both surface as
 * DecodingError. On the way out, event takes the type's text from kEventNames, and encode
 * serialises what toJson builds.
 */
#include "core/ws/ws_message.h"

#include "core/utils/decoding_error.h"
#include "core/utils/json_parse.h"
#include "core/utils/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace kelmor {

using Json = OrderedJson;

namespace {

struct EventName {
    WsEventType type;
    std::string_view wire;
};

// Indexed by the enum's numeric value, so the rows must follow the order of WsEventType:
// orderCreated, for instance, has to have the value 2. A new enumerator needs its row at the same
// position and a larger array size.
constexpr std::array<EventName, 27> kEventNames{{
    {WsEventType::deviceConnected, "device.connected"},
    {WsEventType::deviceDisconnected, "device.disconnected"},
    {WsEventType::orderCreated, "order.created"},
    {WsEventType::orderUpdated, "order.updated"},
    {WsEventType::orderStatusChanged, "order.statusChanged"},
    {WsEventType::orderItemsChanged, "order.itemsChanged"},
    {WsEventType::orderItemStatusChanged, "order.itemStatusChanged"},
    {WsEventType::orderLockTaken, "order.lockTaken"},
    {WsEventType::paymentCompleted, "payment.completed"},
    {WsEventType::tableStatusChanged, "table.statusChanged"},
    {WsEventType::reservationCreated, "reservation.created"},
    {WsEventType::reservationStatusChanged, "reservation.statusChanged"},
    {WsEventType::reservationTablesChanged, "reservation.tablesChanged"},
    {WsEventType::reservationDeleted, "reservation.deleted"},
    {WsEventType::displayOrderUpdate, "display.orderUpdate"},
    {WsEventType::displayIdle, "display.idle"},
    {WsEventType::printRequested, "print.requested"},
    {WsEventType::printStatus, "print.status"},
    {WsEventType::fiscalBlocked, "fiscal.blocked"},
    {WsEventType::fiscalUnblocked, "fiscal.unblocked"},
    {WsEventType::cloudEventReceived, "cloud.event.received"},
    {WsEventType::subscribe, "subscribe"},
    {WsEventType::unsubscribe, "unsubscribe"},
    {WsEventType::ping, "ping"},
    {WsEventType::pong, "pong"},
    {WsEventType::ack, "ack"},
    {WsEventType::error, "error"},
}};

const EventName& entryOf(WsEventType type) {
    const auto index = static_cast<std::size_t>(type);
    // Checks the row found as well as the bound, so a table that has drifted from the enum throws
    // instead of sending another event's name.
    if (index >= kEventNames.size() || kEventNames[index].type != type) {
        throw std::logic_error("WsEventType table out of order");
    }
    return kEventNames[index];
}

std::optional<std::string> optionalText(const Json& json, const char* key) {
    const auto it = json.find(key);
    // A missing key and an explicit null both count as no value; any other type than a string is
    // an error.
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw DecodingError(std::string("\"") + key + "\" must be a string, got " +
                            it->type_name());
    }
    return it->get<std::string>();
}

std::optional<std::int64_t> optionalInteger(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    // nlohmann's is_number_integer is also true for unsigned numbers, so those are excluded here
    // and get their own range check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // A larger value, such as 2^63, leaves this branch without returning and reaches the range
        // error at the end.
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(value);
    } else if (it->is_number_float()) {
        // 2^63 is exactly representable, so the comparison is exact at both ends.
        const double value = std::trunc(it->get<double>());
        // The fraction has been dropped toward zero, so 3.9 gives 3 and -3.9 gives -3. The upper
        // bound is strict because 2^63 itself does not fit; NaN fails both comparisons and ends in
        // the range error.
        if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
            return static_cast<std::int64_t>(value);
        }
    } else {
        throw DecodingError(std::string("\"") + key + "\" must be a number, got " +
                            it->type_name());
    }
    throw DecodingError(std::string("\"") + key + "\" is outside the 64-bit integer range");
}

}  // namespace

std::string_view wireName(WsEventType type) {
    return entryOf(type).wire;
}

// Copies the object and hands the copy to the moving constructor, so the check for an object
// stands in one place.
WsPayload::WsPayload(const Json& object) : WsPayload(Json(object)) {}

WsPayload::WsPayload(Json&& object) {
    if (!object.is_object()) {
        throw std::invalid_argument(std::string("WsMessage payload must be a JSON object, got ") +
                                    object.type_name());
    }
    json_ = std::make_shared<const Json>(std::move(object));
}

bool WsPayload::operator==(const WsPayload& other) const {
    // The same tree, or no tree on both sides, is equal without a deep comparison; past the next
    // line both pointers can be dereferenced.
    if (json_ == other.json_) return true;
    if (!json_ || !other.json_) return false;
    return *json_ == *other.json_;
}

WsMessage WsMessage::event(WsEventType type, WsPayload payload,
                           std::optional<std::string> requestId, std::optional<std::int64_t> lsn,
                           std::optional<std::string> targetDeviceId) {
    return WsMessage{std::string(wireName(type)), std::move(payload), std::move(requestId), lsn,
                     std::move(targetDeviceId)};
}

Json WsMessage::toJson() const {
    Json json = Json::object();
    json["type"] = type;
    // Optional fields without a value are left out rather than written as null; fromJson reads
    // both forms alike.
    if (payload) json["payload"] = *payload;
    if (requestId) json["requestId"] = *requestId;
    if (lsn) json["lsn"] = *lsn;
    if (targetDeviceId) json["targetDeviceId"] = *targetDeviceId;
    return json;
}

WsMessage WsMessage::fromJson(const Json& json) {
    if (!json.is_object()) {
        throw DecodingError(std::string("WsMessage must be a JSON object, got ") +
                            json.type_name());
    }
    WsMessage message;
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string()) {
        throw DecodingError(type == json.end() ? std::string("\"type\" is required")
                                               : std::string("\"type\" must be a string, got ") +
                                                     type->type_name());
    }
    // The text is not looked up in kEventNames, so a message with an unknown type still decodes
    // and the caller has to deal with it.
    message.type = type->get<std::string>();
    const auto payload = json.find("payload");
    // A missing or null payload leaves the field at its default; arrays and plain values are
    // refused before WsPayload's constructor could throw std::invalid_argument, which callers
    // expecting DecodingError would not catch.
    if (payload != json.end() && !payload->is_null()) {
        if (!payload->is_object()) {
            throw DecodingError(std::string("\"payload\" must be an object, got ") +
                                payload->type_name());
        }
        message.payload = WsPayload(*payload);
    }
    message.requestId = optionalText(json, "requestId");
    message.lsn = optionalInteger(json, "lsn");
    message.targetDeviceId = optionalText(json, "targetDeviceId");
    return message;
}

std::string WsMessage::encode() const {
    // With its default settings dump throws when a string is not valid UTF-8, so text placed in a
    // message must be well formed.
    return toJson().dump();
}

WsMessage WsMessage::decode(std::string_view text) {
    Json json;
    try {
        json = parseJson(text);
    } catch (const JsonSyntaxError& e) {
        // The parser's message quotes the frame, which may stop inside a UTF-8 sequence, and
        // goes back to the sender inside a JSON frame, so it is made safe first.
        throw DecodingError(escapeForLog(e.what()));
    }
    return fromJson(json);
}

bool wsSubscriptionMatches(const std::vector<std::string>& patterns, std::string_view type) {
    // An empty list means no filter, not no events.
    if (patterns.empty()) return true;
    for (const std::string& pattern : patterns) {
        if (pattern == "*" || pattern == type) return true;
        // Just the star is cut off and the dot stays in the prefix: "order.*" matches
        // "order.created" but neither "order" nor "orders.created". A star anywhere else has no
        // special meaning.
        if (pattern.size() >= 2 && pattern.ends_with(".*") &&
            type.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) {
            return true;
        }
    }
    return false;
}

bool wsInternalType(std::string_view type) {
    // The dot is part of the prefix, so "cloud.event.received" matches and a bare "cloud" does
    // not.
    return type.starts_with("cloud.");
}

}  // namespace kelmor
