// How column values are spelled in schema text and in the text forms of rows and companions.
#pragma once

#include "core/utils/date_time.h"

#include <string>
#include <string_view>

namespace kelmor::db {

// The shortest text that reads back as the same double, always with a fraction: 12.0, 0.5.
std::string formatReal(double value);

// Local time as YYYY-MM-DD HH:MM:SS.mmm, followed by three more digits when the
// microseconds are not a whole millisecond.
std::string formatLocalDateTime(const DateTime& value);

// A text as an SQL string literal: in single quotes, each single quote doubled.
std::string sqlTextLiteral(std::string_view text);

// The snake_case SQL name of a lowerCamelCase field name (cashierSessionId: cashier_session_id).
std::string snakeCase(std::string_view field);

}  // namespace kelmor::db
