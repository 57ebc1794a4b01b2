/*
 * Formats the daily order counter's day key and number as text.
 */
#include "local_db/src/tables/order_number_sequences_table.h"

#include <cstdio>

namespace kelmor::db {

// Converting to local time first decides the day: at UTC+5, 20:30 UTC on 2025-03-06 gives
// "2025-03-07".
std::string sequenceDateKey(const DateTime& at) {
    const DateTimeFields f = fieldsOf(at.toLocal());
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d", f.year, f.month, f.day);
    return buffer;
}

std::string orderNumberText(std::int64_t number) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%03lld", static_cast<long long>(number));
    return buffer;
}

}  // namespace kelmor::db
