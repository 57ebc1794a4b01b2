// How the write request bodies put their values: "when set" keys are left out when absent,
// times go in UTC with milliseconds, dates as the calendar day the value holds, and reals as
// JSON floating-point numbers, so that an integral sum is written 150.0. Private to the
// request files (brings in the full nlohmann header).
#pragma once

#include "api_client/src/models/requests/create_order_item_request.h"
#include "core/models/money_json.h"
#include "core/utils/date_time.h"
#include "core/utils/json_values.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::request_json {

inline void put(OrderedJson& out, std::string_view key, const std::string& value) {
    out[std::string(key)] = value;
}
// Without this a literal would be taken as a flag.
inline void put(OrderedJson& out, std::string_view key, const char* value) {
    out[std::string(key)] = value;
}
inline void put(OrderedJson& out, std::string_view key, std::int64_t value) {
    out[std::string(key)] = value;
}
inline void put(OrderedJson& out, std::string_view key, bool value) {
    out[std::string(key)] = value;
}
// EncodingError for NaN and infinities, which have no JSON form.
inline void put(OrderedJson& out, std::string_view key, double value) {
    out[std::string(key)] = json::writeAmount(value, key);
}
inline void put(OrderedJson& out, std::string_view key, const DateTime& value) {
    out[std::string(key)] = money_json::writeUtc(value);
}
inline void put(OrderedJson& out, std::string_view key, const std::vector<std::string>& value) {
    out[std::string(key)] = value;
}

template <class T>
void putIfSet(OrderedJson& out, std::string_view key, const std::optional<T>& value) {
    if (value) put(out, key, *value);
}

// "2025-03-01" from the value's own calendar fields, with no zone conversion.
inline void putDayIfSet(OrderedJson& out, std::string_view key,
                        const std::optional<DateTime>& value) {
    if (value) out[std::string(key)] = money_json::writeDay(*value);
}

// One line body per line, in line order.
inline OrderedJson itemsJson(const std::vector<CreateOrderItemRequest>& items) {
    OrderedJson out = OrderedJson::array();
    for (const CreateOrderItemRequest& item : items)
        out.push_back(item.toJson());
    return out;
}

}  // namespace kelmor::request_json
