/*
 * Exercises both halves of a reservation pull against a local database: applying a page of cloud
 * reservations, and soft-deleting local rows that the cloud no longer lists. The helpers turn JSON
 * into DTOs and run the apply step with the rig's bus and clock. The tests then compare the
 * returned count with the stored rows, the events and the log lines. Entries waiting in the outbox
 * shield local rows in both halves, though not by the same entity types.
 */
#include "api_client/src/models/reservation_dto.h"
#include "local_db/src/dao/day_window.h"
#include "server/sync/reservation_pull.h"
#include "server/tests/sync/pull_rig.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Parsing happens before the apply step and catches nothing, so an item with an unknown status has
// to get through here for the skip test to reach the code that rejects it.
std::vector<ReservationDto> reservationPage(const std::vector<OrderedJson>& items) {
    std::vector<ReservationDto> out;
    for (const OrderedJson& item : items)
        out.push_back(ReservationDto::fromJson(item));
    return out;
}

int applyReservations(PullRig& rig, const std::vector<OrderedJson>& items) {
    return runTask(applyPulledReservations(rig.database(), "server-1", reservationPage(items),
                                           rig.bus, rig.clock));
}

// A reservation the branch holds, dated today at 19:00.
Reservation localReservation(const std::string& id) {
    // Built from the start of the current day so that `date` agrees with the "19:00" in `time`;
    // both timestamps lie one day earlier.
    const DateTime evening = db::dayWindowOf(DateTime::now()).start.addSeconds(19 * 3600);
    return Reservation{.id = id,
                       .deviceId = "dev-1",
                       .customerName = "Local",
                       .customerPhone = "+998900000009",
                       .date = evening,
                       .time = "19:00",
                       .guestCount = 2,
                       .tableIds = {"tbl-0"},
                       .createdAt = evening.addSeconds(-86400),
                       .updatedAt = evening.addSeconds(-86400)};
}

TEST(ReservationPull, LiveOutboxEntriesKeepTheLocalChange) {
    struct Case {
        const char* entityType;
        // Whether the pull may still write `r-1` while an entry of this type is queued for it.
        bool written;
    };
    for (const Case& c : {Case{"reservation", false}, Case{"reservation_status", false},
                          Case{"reservation_tables", true}}) {
        SCOPED_TRACE(c.entityType);
        // A fresh rig for each case, so an entry queued by one case cannot shield `r-1` in the
        // next.
        PullRig rig;
        rig.enqueue(c.entityType, "r-1");
        const int n = applyReservations(
            rig, {pullCloudReservation("r-1"), pullCloudReservation("r-2", "20:00")});
        // `r-2` has no queued entry and is written in each case, so the count is 2 when `r-1` is
        // written too and 1 when it is held back.
        EXPECT_EQ(n, c.written ? 2 : 1);
        // `r-1` was never seeded, so finding it means the pull wrote it.
        EXPECT_EQ(rig.reservation("r-1").has_value(), c.written);
        EXPECT_TRUE(rig.reservation("r-2").has_value());
    }
}

TEST(ReservationPull, OnlyNewOrChangedReservationsAreAnnounced) {
    PullRig rig;
    EXPECT_EQ(applyReservations(rig, {pullCloudReservation("r-1")}), 1);
    ASSERT_EQ(rig.eventsOf("reservation.created").size(), 1u);
    EXPECT_EQ(rig.eventsOf("reservation.created")[0].payload->at("reservationId"), "r-1");
    // Kept as a copy so its sync time can be compared after the second pull.
    const std::optional<Reservation> first = rig.reservation("r-1");
    ASSERT_TRUE(first && first->syncedAt);

    // The same again, a minute later: rewritten with the new sync time, counted, not announced.
    rig.clock.set(rig.clock.now().addSeconds(60));
    // Cleared so that the checks below see only events from the later pulls.
    rig.events.clear();
    EXPECT_EQ(applyReservations(rig, {pullCloudReservation("r-1")}), 1);
    EXPECT_TRUE(rig.eventsOf("reservation.created").empty());
    EXPECT_NE(rig.reservation("r-1")->syncedAt, first->syncedAt);

    // A changed guest name is announced again.
    EXPECT_EQ(applyReservations(rig, {pullCloudReservation("r-1", "19:00", "CONFIRMED", "New")}),
              1);
    // The events were not cleared after the second pull, which added none, so this one belongs to
    // the third. A change to an existing row is announced as `reservation.created` too.
    EXPECT_EQ(rig.eventsOf("reservation.created").size(), 1u);
    EXPECT_EQ(rig.reservation("r-1")->customerName, "New");
}

TEST(ReservationPull, AReservationListedAgainIsLiveAgainAndABadOneIsSkipped) {
    PullRig rig;
    rig.seedReservation(localReservation("r-1"), true);
    // A soft delete keeps the row and marks it, which is the state the pull has to undo.
    rig.run([](db::Db& c) { db::ReservationsDao{}.softDeleteAll(c, {"r-1"}, DateTime::now()); });
    ASSERT_TRUE(rig.reservationDeleted("r-1"));
    LogCapture log("reservation_pull");
    // The good and the bad item share one page: a count of 1 with `r-1` live again shows that one
    // rejected item does not undo the rest.
    const int n = applyReservations(
        rig, {pullCloudReservation("r-1"), pullCloudReservation("r-bad", "20:00", "EXPLODED")});
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(rig.reservationDeleted("r-1"));
    EXPECT_FALSE(rig.reservation("r-bad").has_value());
    ASSERT_EQ(log.messages(LogLevel::Warning, "bron r-bad qo'llanmadi: ").size(), 1u);
}

TEST(ReservationPull, TheMirrorClosesOnlySynchronisedUnprotectedReservations) {
    PullRig rig;
    rig.seedReservation(localReservation("r-gone"), true);
    rig.seedReservation(localReservation("r-local"), false);  // never synchronised
    rig.seedReservation(localReservation("r-pending"), true);
    // This entity type does not stop a pull from writing the row, as the outbox test above shows,
    // yet it does keep the mirror from deleting it.
    rig.enqueue("reservation_tables", "r-pending");
    rig.seedReservation(localReservation("r-seen"), true);
    const db::DayWindow today = db::dayWindowOf(DateTime::now());
    LogCapture log("reservation_pull");

    // The seeded rows are all dated today at 19:00, between the two dates passed here, so what
    // spares three of them is their sync state, their outbox entry or their place in the seen
    // list.
    const int n = runTask(mirrorDeletedReservations(rig.database(), rig.bus,
                                                    today.start.addSeconds(-86400), {"r-seen"},
                                                    today.start.addSeconds(30 * 86400), rig.clock));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(rig.reservationDeleted("r-gone"));
    EXPECT_FALSE(rig.reservationDeleted("r-local"));
    EXPECT_FALSE(rig.reservationDeleted("r-pending"));
    EXPECT_FALSE(rig.reservationDeleted("r-seen"));
    const auto deleted = rig.eventsOf("reservation.deleted");
    ASSERT_EQ(deleted.size(), 1u);
    // The event carries a list of ids, here just the one row that was closed.
    EXPECT_EQ(deleted[0].payload->at("reservationIds"), OrderedJson::array({"r-gone"}));
    EXPECT_EQ(log.messages(LogLevel::Info, "bulutda o'chirilgan 1 ta bron").size(), 1u);

    // Nothing left to close: no line, no event.
    rig.events.clear();
    // Same arguments as before, but `r-gone` is already deleted and the other three are still
    // spared, so the count is 0.
    EXPECT_EQ(runTask(mirrorDeletedReservations(rig.database(), rig.bus,
                                                today.start.addSeconds(-86400), {"r-seen"},
                                                today.start.addSeconds(30 * 86400), rig.clock)),
              0);
    EXPECT_TRUE(rig.eventsOf("reservation.deleted").empty());
    // Unlike the events, the log capture was not cleared, so the single line is the one from the
    // first run.
    EXPECT_EQ(log.messages(LogLevel::Info, "bulutda").size(), 1u);
}

}  // namespace
}  // namespace kelmor::test
