#include "local_db/src/tables/order_number_sequences_table.h"

#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmor::db {
namespace {

using test::localAt;

TEST(OrderNumberSequencesTable, DayKeyIsTheLocalCalendarDate) {
    // Five hours ahead of UTC: near midnight the local and the UTC date of an instant differ.
    test::ScopedTimeZone zone("UZT-5");
    struct Case {
        DateTime at;
        const char* key;
    };
    for (const Case& tc : {
             Case{localAt(2025, 3, 7, 12, 0), "2025-03-07"},
             Case{localAt(2025, 1, 5, 0, 0), "2025-01-05"},
             Case{localAt(2025, 12, 31, 23, 59), "2025-12-31"},
             Case{localAt(987, 1, 5, 12, 0), "987-01-05"},  // the year gets no leading zero
             // The same instant held as UTC still gives the local date.
             Case{localAt(2025, 3, 7, 0, 30).toUtc(), "2025-03-07"},
             Case{localAt(2025, 3, 7, 23, 30).toUtc(), "2025-03-07"},
         }) {
        SCOPED_TRACE(tc.key);
        EXPECT_EQ(sequenceDateKey(tc.at), tc.key);
    }
}

TEST(OrderNumberSequencesTable, NumberTextHasAtLeastThreeDigits) {
    struct Case {
        std::int64_t number;
        const char* text;
    };
    for (const Case& tc : {Case{1, "001"}, Case{13, "013"}, Case{999, "999"}, Case{1000, "1000"},
                           Case{12345, "12345"}}) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(orderNumberText(tc.number), tc.text);
    }
}

}  // namespace
}  // namespace kelmor::db
