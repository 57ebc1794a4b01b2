/*
 * Turns doubles, date-times, SQL text and field names into the spellings the header declares, each
 * through a free function that keeps no state.
 */
#include "local_db/src/tables/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelmor::db {

std::string formatReal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // The shortest form of a whole number has no fraction, so 12 becomes 12.0, while 1e+22 already
    // reads as a real.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::string formatLocalDateTime(const DateTime& value) {
    const DateTimeFields f = fieldsOf(value.toLocal());
    char buffer[48];
    // 5042 microseconds give .005 here and 042 below, together .005042.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month,
                  f.day, f.hour, f.minute, f.second, f.microsecond / 1000);
    std::string text(buffer);
    if (f.microsecond % 1000 != 0) {
        std::snprintf(buffer, sizeof buffer, "%03d", f.microsecond % 1000);
        text += buffer;
    }
    return text;
}

std::string sqlTextLiteral(std::string_view text) {
    std::string literal = "'";
    for (char c : text) {
        if (c == '\'') literal += '\'';
        literal += c;
    }
    literal += '\'';
    return literal;
}

std::string snakeCase(std::string_view field) {
    std::string name;
    name.reserve(field.size() + 4);
    for (char c : field) {
        // Each ASCII capital starts a new word, so a run such as rawJSON gives raw_j_s_o_n.
        if (c >= 'A' && c <= 'Z') {
            name += '_';
            name += static_cast<char>(c - 'A' + 'a');
        } else {
            name += c;
        }
    }
    return name;
}

}  // namespace kelmor::db
