/*
 * Pins down the booking rules: turning a date and a clock text into a moment, deciding which
 * status may follow which, sizing the hold window and judging whether a booking is past. Each rule
 * is driven from a table of inputs and expected results. The moment tests first install a zone
 * with ScopedTimeZone, because the moments they expect are local ones and would otherwise depend
 * on the machine. Statuses are plain words, so the tests also fix what happens to words outside
 * the known list.
 */
#include "core/rules/reservation_rules.h"

#include "tests/support/local_time.h"
#include "tests/support/time_zone.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelmor {
namespace {

using test::localAt;

TEST(ReservationRules, MomentFromDateAndTimeText) {
    // POSIX zone text has its sign reversed: UZT-5 is five hours ahead of UTC. It is set before
    // the first localAt call so that expected and actual moments use the same zone.
    test::ScopedTimeZone zone("UZT-5");
    const DateTime may1 = localAt(2024, 5, 1, 0, 0);
    struct Case {
        const char* time;
        DateTime expected;
    };
    // The text must have exactly two parts around a colon, otherwise the result is midnight. A
    // part that is no whole number counts as 0, so " 9:15" gives 00:15. Parts are not limited to
    // clock ranges: 10:75 carries into 11:15, and -1:00 falls back to 23:00 on the day before.
    const Case cases[] = {
        {"19:30", localAt(2024, 5, 1, 19, 30)},
        {"7:5", localAt(2024, 5, 1, 7, 5)},
        {"07:05", localAt(2024, 5, 1, 7, 5)},
        {"19:30:00", localAt(2024, 5, 1, 0, 0)},  // seconds make it no HH:mm text
        {"ab", localAt(2024, 5, 1, 0, 0)},
        {"", localAt(2024, 5, 1, 0, 0)},
        {"1930", localAt(2024, 5, 1, 0, 0)},
        {"ab:30", localAt(2024, 5, 1, 0, 30)},
        {"19:", localAt(2024, 5, 1, 19, 0)},
        {"19:3x", localAt(2024, 5, 1, 19, 0)},
        {" 9:15", localAt(2024, 5, 1, 0, 15)},
        {"24:30", localAt(2024, 5, 2, 0, 30)},
        {"10:75", localAt(2024, 5, 1, 11, 15)},
        {"-1:00", localAt(2024, 4, 30, 23, 0)},
        {"0:-30", localAt(2024, 4, 30, 23, 30)},
        {"48:00", localAt(2024, 5, 3, 0, 0)},
        {"9999999999:00", localAt(2024, 5, 1, 0, 0)},  // no clock time: taken as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        const DateTime moment = reservationMoment(may1, c.time);
        EXPECT_FALSE(moment.utc);
        EXPECT_EQ(moment.toIsoString(), c.expected.toIsoString());
        EXPECT_EQ(moment, c.expected);
    }
}

TEST(ReservationRules, MomentTakesTheDayOfTheDateInItsOwnZoneKind) {
    test::ScopedTimeZone zone("UZT-5");
    // 22:00 UTC on 1 May is already 2 May in Tashkent; the booking day is the UTC one.
    const DateTime utcDate = DateTime::tryParseIso("2024-05-01T22:00:00Z").value();
    EXPECT_EQ(reservationMoment(utcDate, "19:30"), localAt(2024, 5, 1, 19, 30));
    // toLocal keeps the instant but shows it as 03:00 on 2 May, so the booking lands one day later
    // than for the UTC value.
    EXPECT_EQ(reservationMoment(utcDate.toLocal(), "19:30"), localAt(2024, 5, 2, 19, 30));
}

TEST(ReservationRules, MomentKeepsTheWallClockAcrossDaylightSaving) {
    // Clocks go forward at 02:00 on 10 March 2024 in this zone: the day has 23 hours.
    test::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    const DateTime march10 = localAt(2024, 3, 10, 0, 0);
    // Adding 19 h 30 min of elapsed time to midnight would give 20:30 here, because the hour from
    // 02:00 to 03:00 is skipped.
    EXPECT_EQ(reservationMoment(march10, "19:30").toIsoString(), "2024-03-10T19:30:00.000");
    // 43:30 is one day plus 19:30, so it crosses into the short day and must still read 19:30.
    EXPECT_EQ(reservationMoment(localAt(2024, 3, 9, 0, 0), "43:30").toIsoString(),
              "2024-03-10T19:30:00.000");
    // This day has 25 hours, so counting elapsed time would give 18:30.
    EXPECT_EQ(reservationMoment(localAt(2024, 11, 3, 0, 0), "19:30").toIsoString(),
              "2024-11-03T19:30:00.000");
}

TEST(ReservationRules, StatusTransitionMatrix) {
    // What each status may become besides itself.
    const std::vector<std::pair<std::string, std::set<std::string>>> allowed = {
        {"pending", {"confirmed", "arrived", "seated", "completed", "cancelled", "no-show"}},
        {"confirmed", {"arrived", "seated", "completed", "cancelled", "no-show"}},
        {"arrived", {"seated", "completed", "cancelled"}},
        {"seated", {"completed", "cancelled"}},
        {"completed", {}},
        {"cancelled", {}},
        {"no-show", {}},
    };
    // A status added to the list without a row here stops the test instead of going unchecked.
    ASSERT_EQ(allowed.size(), reservationStatuses.size());
    for (const auto& [from, targets] : allowed) {
        for (const std::string_view to : reservationStatuses) {
            SCOPED_TRACE(from + " -> " + std::string(to));
            // Staying in the same status is allowed even for the final ones, so completed to
            // completed is true although its row is empty.
            const bool expected = to == from || targets.count(std::string(to)) > 0;
            EXPECT_EQ(reservationCanTransitionTo(from, to), expected);
        }
    }
}

TEST(ReservationRules, UnknownStatusWordsAllowNothing) {
    struct Case {
        const char* from;
        const char* to;
    };
    // Words are matched exactly, including case and spaces. Being equal is not enough either:
    // "waiting" to "waiting" is refused, while a known status may stay as it is.
    const Case cases[] = {
        {"Pending", "confirmed"}, {"pending", "Confirmed"}, {"waiting", "waiting"},  {"", ""},
        {"no_show", "no_show"},   {"seated", "noshow"},     {"pending ", "pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_FALSE(reservationCanTransitionTo(c.from, c.to));
    }
}

TEST(ReservationRules, TerminalStatuses) {
    for (const std::string_view status : reservationStatuses) {
        SCOPED_TRACE(std::string(status));
        EXPECT_EQ(reservationStatusIsTerminal(status),
                  status == "completed" || status == "cancelled" || status == "no-show");
    }
    // An unknown word counts as not terminal, so false does not prove that the status is a known
    // one.
    EXPECT_FALSE(reservationStatusIsTerminal("Completed"));
    EXPECT_FALSE(reservationStatusIsTerminal("noshow"));
}

TEST(ReservationRules, HoldWindow) {
    using std::chrono::minutes;
    struct Case {
        std::optional<std::int64_t> duration;
        minutes expected;
    };
    // An absent, zero or negative duration takes the default of 120 minutes. Positive ones are
    // kept as given, from 1 up to the 600 tested here.
    const Case cases[] = {
        {std::nullopt, minutes(120)},
        {0, minutes(120)},
        {-5, minutes(120)},
        {1, minutes(1)},
        {90, minutes(90)},
        {600, minutes(600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration ? std::to_string(*c.duration) : "absent");
        EXPECT_EQ(reservationHoldWindow(c.duration), c.expected);
    }
    EXPECT_EQ(std::chrono::seconds(reservationHoldWindow(std::nullopt)).count(), 7200);
}

TEST(ReservationRules, InThePastAllowsFiveMinutes) {
    const DateTime now = DateTime::fromMicros(1'714'575'000'000'000, false);
    // In microseconds: 5 * 60 * 1,000,000. The limit itself still counts as on time, so a booking
    // 300,000,000 back is not past and one 300,000,001 back is.
    const std::int64_t fiveMinutes = 300'000'000;
    struct Case {
        const char* name;
        DateTime booked;
        bool past;
    };
    const Case cases[] = {
        {"exactly five minutes before", now.addMicros(-fiveMinutes), false},
        {"one microsecond more", now.addMicros(-fiveMinutes - 1), true},
        {"an hour before", now.addSeconds(-3600), true},
        {"now", now, false},
        {"in the future", now.addSeconds(86400), false},
        // Instants are compared; the zone kind does not matter.
        {"UTC, one microsecond more", now.addMicros(-fiveMinutes - 1).toUtc(), true},
        {"UTC, exactly five minutes", now.addMicros(-fiveMinutes).toUtc(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reservationIsInPast(now, c.booked), c.past);
    }
}

}  // namespace
}  // namespace kelmor
