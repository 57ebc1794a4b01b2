// One value bound to a statement parameter, in SQLite's own storage classes. Text is a view:
// the caller keeps it alive until it is bound (binding copies it).
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace kelmor::db {

using SqlParam = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

}  // namespace kelmor::db
