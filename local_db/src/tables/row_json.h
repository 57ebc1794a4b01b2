// The JSON form of a row: every field under its row field name, in column order; date-times as
// integer milliseconds since the epoch, nulls as null. (A raw_json column's text is something
// else: the domain record's own JSON.)
#pragma once

#include "local_db/src/tables/table.h"

#include <nlohmann/json.hpp>

namespace kelmor::db {

namespace detail {
inline nlohmann::ordered_json jsonValue(const std::string& v) {
    return v;
}
inline nlohmann::ordered_json jsonValue(std::int64_t v) {
    return v;
}
inline nlohmann::ordered_json jsonValue(double v) {
    return v;
}
inline nlohmann::ordered_json jsonValue(bool v) {
    return v;
}
inline nlohmann::ordered_json jsonValue(const DateTime& v) {
    return v.epochMillis();
}
template <typename T> nlohmann::ordered_json jsonValue(const std::optional<T>& v) {
    return v ? jsonValue(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace detail

template <typename TableT> nlohmann::ordered_json rowToJson(const typename TableT::Row& row) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    TableT::Row::forEachField(row, [&](int column, const auto& field) {
        json[TableT::schema().column(column).field()] = detail::jsonValue(field);
    });
    return json;
}

}  // namespace kelmor::db
