/*
 * Builds the error's text once, at construction, from the order, the holder and the expiry in
 * local time.
 */
#include "local_db/src/dao/lock_conflict.h"

#include <cstdio>
#include <utility>

namespace kelmor::db {

namespace {
// Always exactly milliseconds: the text is compared by people and by log readers.
std::string localMillis(const DateTime& t) {
    const DateTimeFields f = fieldsOf(t.toLocal());
    char text[40];
    // Integer division cuts off the rest of the microseconds and never rounds up: 27999 prints as
    // ".027".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day,
                  f.hour, f.minute, f.second, f.microsecond / 1000);
    return text;
}

std::string describe(const std::string& order, const std::string& heldBy, const DateTime& expires) {
    return "LockConflict(order=" + order + ", heldBy=" + heldBy +
           ", expires=" + localMillis(expires) + ")";
}
}  // namespace

// The base class is initialized before the members, so describe reads the strings before they are
// moved from.
LockConflict::LockConflict(std::string order, std::string heldBy,
                           std::optional<std::string> employee, DateTime expires)
    : std::runtime_error(describe(order, heldBy, expires)), order_(std::move(order)),
      heldBy_(std::move(heldBy)), employee_(std::move(employee)), expires_(expires) {}

}  // namespace kelmor::db
