/*
 * Checks that bookingSession picks the asking device's own open shift, else the one that started
 * first, and gives null when no shift is open.
 */
#include "core/rules/booking_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor {
namespace {

Shift openSessionOf(const std::string& id, const std::string& device, std::int64_t startedAt) {
    return Shift{.id = id,
                 .startTime = DateTime::fromEpochSeconds(startedAt),
                 .status = ShiftStatus::open,
                 .deviceId = device};
}

TEST(BookingSession, TheDevicesOwnDrawerElseTheOneOpenedFirst) {
    // Stored in no particular order: the one that opened first comes last.
    const std::vector<Shift> open{
        openSessionOf("s-late", "pos-2", 3000), openSessionOf("s-tie-b", "pos-4", 1000),
        openSessionOf("s-mid", "pos-1", 2000), openSessionOf("s-tie-a", "pos-5", 1000)};
    struct Case {
        std::optional<std::string> device;
        const char* expected;
    };
    // "pos-3" has no shift, so the earliest start decides. Two shifts share 1000, and "s-tie-a"
    // wins although it is stored after "s-tie-b": the smaller id settles a tie, not the position
    // in the list.
    for (const Case& c : {Case{"pos-2", "s-late"}, Case{"pos-1", "s-mid"}, Case{"pos-3", "s-tie-a"},
                          Case{std::nullopt, "s-tie-a"}}) {
        SCOPED_TRACE(c.device.value_or("<none>"));
        const Shift* picked = bookingSession(open, c.device);
        // Stops the test here, before a null pointer is read on the next line.
        ASSERT_NE(picked, nullptr);
        EXPECT_EQ(picked->id, c.expected);
    }
    EXPECT_EQ(bookingSession({}, std::string("pos-1")), nullptr);
}

}  // namespace
}  // namespace kelmor
