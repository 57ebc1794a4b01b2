#include "local_db/src/dao/day_window.h"

namespace kelmor::db {

namespace {
DateTime localMidnight(int year, int month, int day) {
    DateTimeFields f;
    f.year = year;
    f.month = month;
    f.day = day;  // the day after the last of a month is normalised into the next month
    return dateTimeFromFields(f, false);
}
}  // namespace

DayWindow dayWindowOf(const DateTime& t) {
    const DateTimeFields date = fieldsOf(t);
    return {localMidnight(date.year, date.month, date.day),
            localMidnight(date.year, date.month, date.day + 1)};
}

}  // namespace kelmor::db
