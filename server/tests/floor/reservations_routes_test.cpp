// The reservations routes on the real server: the checks of a new booking, the table conflict
// with its extension keys, status and table changes with their outbox keys and events.
#include "server/tests/orders/orders_server_fixture.h"
#include "server/tests/ws_test_client.h"
#include "server/ws/ws_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kelmor::test {
namespace {

// Books tables through the HTTP routes and follows each change to the three places it must show
// up: the answer, the outbox rows and the WebSocket messages. A valid booking for tomorrow is the
// starting point, and tests alter single fields of it or book several in a row. Dates are worked
// out from the real clock, because the server refuses bookings in the past. Bookings stay on the
// test's server, so the order of requests inside a test decides which tables are taken and at
// which index a row or message stands.
std::string reservations(const std::string& rest = {}) {
    return "/api/v1/pos/reservations" + rest;
}

// Pads to the width that dates and times need: 7 gives "07".
std::string twoDigits(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// The local calendar day and "HH:MM" of now moved by the given seconds.
std::pair<std::string, std::string> localDayAndTime(std::int64_t offsetSeconds) {
    // Day and time come from one and the same moment, so they agree even when the offset crosses
    // midnight: at 00:03, minus 6 minutes gives yesterday and "23:57".
    const DateTimeFields f = fieldsOf(DateTime::now().addSeconds(offsetSeconds));
    return {std::to_string(f.year) + "-" + twoDigits(f.month) + "-" + twoDigits(f.day),
            twoDigits(f.hour) + ":" + twoDigits(f.minute)};
}

// Worked out when asked: a run may cross midnight.
std::string tomorrow() {
    return localDayAndTime(24 * 3600).first;
}

// A test that books late today and lists by day waits out the day's last two minutes, where
// its booking would be in the past or its "today" would change under it.
void awayFromMidnight() {
    // True while two minutes from now falls on another day: at 23:58:30 that is 00:00:30, so it
    // waits; once midnight has passed both days are equal again and it ends.
    while (localDayAndTime(2 * 60).first != localDayAndTime(0).first)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A booking that passes the checks as it stands. The blanks around the name are deliberate, so
// that later tests can see it come back as "Aziz". The default date is worked out at each call,
// not once.
Json booking(const std::string& time, Json tables = Json::array({"A"}),
             const std::string& date = tomorrow()) {
    return Json{{"customerName", " Aziz "},
                {"customerPhone", "+998901234567"},
                {"date", date},
                {"time", time},
                {"guestCount", 2},
                {"tableIds", std::move(tables)}};
}

const Headers kDevice = {{"X-Device-Id", "pos-1"}};

// Sends the device header unless a test passes its own headers, which replace it rather than add
// to it.
Answer post(OrdersServer& s, const Json& body, Headers headers = kDevice) {
    return s.call("POST", reservations(), headers, body.dump());
}

TEST(ReservationsRoutes, NewBookingRefusals) {
    OrdersServer s;
    const auto [pastDay, pastTime] = localDayAndTime(-6 * 60);
    struct Case {
        std::string name;
        Json body;
        std::string detail;
    };
    // Changes one field of a valid booking, so the refusal can only come from that field.
    const auto with = [](const char* key, Json value) {
        Json b = booking("19:00");
        b[key] = std::move(value);
        return b;
    };
    // Null, empty and blank values count as missing, while a value of the wrong type has its own
    // text. The guest limits are tested just outside, at 0 and 101; the accepted 100 follows at
    // the end of the test.
    const std::vector<Case> cases = {
        {"blank name", with("customerName", "  "), "customerName required"},
        {"no phone", with("customerPhone", nullptr), "customerPhone required"},
        {"no date", with("date", ""), "date required (ISO 8601)"},
        {"bad date", with("date", "tomorrow"), "date must be ISO 8601"},
        {"no time", with("time", " "), "time required (HH:MM)"},
        {"no guests", with("guestCount", 0), "guestCount must be > 0"},
        {"101 guests", with("guestCount", 101), "Mehmonlar soni 100 dan oshmasligi kerak"},
        {"6 minutes ago", booking(pastTime, Json::array({"A"}), pastDay),
         "O'tgan vaqtga bron yaratib bo'lmaydi — kelasi vaqtni tanlang"},
        {"tables not a list", with("tableIds", "A"), "tableIds must be a list"},
        {"name not a text", with("customerName", 5), "customerName must be a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = post(s, c.body);
        EXPECT_EQ(a.status, 400) << a.raw.body;
        EXPECT_EQ(a.detail(), c.detail);
    }
    const Answer noDevice = post(s, booking("19:00"), {});
    EXPECT_EQ(noDevice.detail(), "X-Device-Id header required");
    // Checked before the accepted booking below, which is no longer a refusal: up to here nothing
    // may have been queued or announced.
    EXPECT_TRUE(s.outboxOf("reservation").empty());
    EXPECT_TRUE(s.messagesOf("reservation.created").empty());

    Json hundred = booking("19:00");
    hundred["guestCount"] = 100;
    // Without tables there is neither a capacity nor a conflict to check, so only the guest limit
    // decides.
    hundred["tableIds"] = Json::array();
    EXPECT_EQ(post(s, hundred).status, 201);
}

TEST(ReservationsRoutes, CapacityCountsOnlyWhenEveryTableIsKnown) {
    OrdersServer s;
    const auto table = [](const std::string& id, std::int64_t capacity) {
        return RestaurantTable{.id = id, .number = 1, .capacity = capacity};
    };
    s.putTable(table("A", 4));
    // Two tables with capacity 0, so their sum sets no limit.
    s.putTable(table("Z1", 0));
    s.putTable(table("Z2", 0));
    struct Case {
        Json tables;
        int status;
    };
    // With 10 guests, table A alone offers 4 seats and is refused. Adding an unknown table makes
    // the total unknown, so the check is dropped, and the sum of 0 for Z1 and Z2 does not count as
    // a limit either. The second case can book A at the same hour only because the first was
    // refused and left no booking.
    for (const Case& c : {Case{Json::array({"A"}), 400}, Case{Json::array({"A", "unknown"}), 201},
                          Case{Json::array({"Z1", "Z2"}), 201}}) {
        SCOPED_TRACE(c.tables.dump());
        Json body = booking("10:00", c.tables);
        body["guestCount"] = 10;
        const Answer a = post(s, body);
        EXPECT_EQ(a.status, c.status) << a.raw.body;
        if (c.status == 400) {
            EXPECT_EQ(a.detail(),
                      "Mehmonlar soni (10) tanlangan stollar sig'imidan (4 kishi) oshib ketdi");
        }
    }
}

TEST(ReservationsRoutes, OverlappingBookingOfATableIsRefused) {
    OrdersServer s;
    Json seated = booking("19:00", Json::array({"A", "B"}));
    seated["id"] = "r-seated";
    // A duration of 0 is treated as the default of 120 minutes, so this booking holds A and B from
    // 19:00 to 21:00.
    seated["durationMinutes"] = 0;
    seated["status"] = "seated";
    ASSERT_EQ(post(s, seated).status, 201);
    // A cancelled booking holds no table, so C must not appear among the conflicts below.
    Json cancelled = booking("20:00", Json::array({"C"}));
    cancelled["status"] = "cancelled";
    ASSERT_EQ(post(s, cancelled).status, 201);

    // 20:30 lies inside 19:00 to 21:00. The conflicting tables are listed in the order of this
    // request, B before A, not in the order of the stored booking.
    const Answer refused = post(s, booking("20:30", Json::array({"C", "B", "A"})));
    EXPECT_EQ(refused.status, 409) << refused.raw.body;
    EXPECT_EQ(refused.json["title"], "Tanlangan stol shu vaqtga allaqachon bron qilingan");
    EXPECT_EQ(refused.detail(),
              "Aziz — 19:00 (≈120 daqiqa) bandlikda. Boshqa stol yoki boshqa vaqt tanlang.");
    EXPECT_EQ(refused.json["conflictingTableIds"], Json::array({"B", "A"}));
    EXPECT_EQ(refused.json["existingReservationId"], "r-seated");
    EXPECT_EQ(refused.json["existingTime"], "19:00");
    EXPECT_EQ(refused.json["existingCustomer"], "Aziz");

    // Starts exactly when the seated booking ends: the end of a period is not part of it, so 21:00
    // is free.
    const Answer accepted = post(s, booking("21:00", Json::array({"A"})),
                                 {{"X-Device-Id", "pos-1"}, {"Idempotency-Key", "key-21"}});
    ASSERT_EQ(accepted.status, 201) << accepted.raw.body;
    EXPECT_EQ(accepted.json["customerName"], "Aziz");
    EXPECT_EQ(accepted.json["durationMinutes"], 120);
    EXPECT_EQ(accepted.json["status"], "pending");

    // A time that is no "HH:MM" is stored as given and checks no table.
    EXPECT_EQ(post(s, booking("24:00", Json::array({"A"}))).status, 201);

    const std::vector<db::OutboxEntryRow> creates = s.outboxOf("reservation");
    // One row per accepted booking, in order: seated, cancelled, the one at 21:00 and the one at
    // 24:00. The refused one leaves no row, which is why index 2 is the booking with the header
    // key.
    ASSERT_EQ(creates.size(), 4u);
    EXPECT_EQ(creates[0].idempotencyKey, "r-seated");  // no header: the reservation id
    EXPECT_EQ(creates[2].idempotencyKey, "key-21");
    EXPECT_EQ(Json::parse(creates[2].payload)["id"], accepted.json["id"]);
    // The messages run parallel to the rows, so index 2 is the same booking here.
    const std::vector<WsMessage> created = s.messagesOf("reservation.created");
    ASSERT_EQ(created.size(), 4u);
    EXPECT_EQ((*created[2].payload)["reservation"], accepted.json);
    EXPECT_EQ((*created[2].payload)["deviceId"], "pos-1");
}

// A booking made on one terminal reaches the others through their WebSockets, after it is
// stored.
TEST(ReservationsRoutes, OtherTerminalsHearOfANewBookingOverTheirWebSocket) {
    OrdersServer s;
    WsTestClient other;
    ASSERT_TRUE(
        other.open(QUrl(QString("ws://127.0.0.1:%1/ws?deviceId=pos-2&role=pos").arg(s.port))));
    // The client's open can return before the hub has the terminal, so wait until it is attached.
    ASSERT_TRUE(spinUntil([&] { return s.rest.server->hub().isAttached("pos-2"); }));
    other.send(R"({"type":"subscribe","payload":{"types":["reservation.*"]}})");
    // Waits for the reply to the subscription. Booking earlier could send the event before the
    // terminal listens for it.
    ASSERT_TRUE(other.waitFor(1));

    const Answer created = post(s, booking("19:00"));
    ASSERT_EQ(created.status, 201) << created.raw.body;
    ASSERT_TRUE(other.waitFor(2)) << ::testing::PrintToString(other.raw());
    // Frame 0 is the reply to the subscription, so the event is frame 1. It carries the id of the
    // device that booked, pos-1, not of the one that receives it.
    EXPECT_EQ(other.frames()[1]["type"], "reservation.created");
    EXPECT_EQ(other.frames()[1]["payload"]["reservation"], created.json);
    EXPECT_EQ(other.frames()[1]["payload"]["deviceId"], "pos-1");
    const Answer listed = s.call("GET", reservations("?date=" + tomorrow()));
    ASSERT_EQ(listed.status, 200) << listed.raw.body;
    // The whole list is compared: exactly one booking, with the same fields as the answer to its
    // creation.
    EXPECT_EQ(listed.json, Json::array({created.json}));
}

TEST(ReservationsRoutes, StatusChangesFollowTheRulesWithStableKeys) {
    OrdersServer s;
    Json body = booking("19:00");
    body["id"] = "r1";
    ASSERT_EQ(post(s, body).status, 201);

    const auto setStatus = [&](const std::string& status) {
        return s.call("PATCH", reservations("/r1/status"), kDevice,
                      Json{{"status", status}}.dump());
    };
    // The status is trimmed before it is matched, and a pending booking may go straight to seated.
    const Answer seated = setStatus(" seated ");
    ASSERT_EQ(seated.status, 200) << seated.raw.body;
    EXPECT_EQ(seated.json["status"], "seated");
    ASSERT_EQ(setStatus("completed").status, 200);
    ASSERT_EQ(setStatus("completed").status, 200);  // same status: allowed, same key

    // A known status that cannot follow the current one is a conflict, 409; a word that is no
    // status at all is a bad request, 400.
    const Answer back = setStatus("pending");
    EXPECT_EQ(back.status, 409);
    EXPECT_EQ(back.detail(), "Bron holatini 'completed' dan 'pending' ga o'zgartirib bo'lmaydi");
    const Answer unknown = setStatus("done");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.detail(), "status must be one of: pending, confirmed, arrived, seated, "
                                "completed, cancelled, no-show");
    const Answer missing =
        s.call("PATCH", reservations("/nope/status"), kDevice, R"({"status":"seated"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.detail(), "Reservation nope not found");

    const std::vector<db::OutboxEntryRow> changes = s.outboxOf("reservation_status");
    // Three accepted changes give three rows, the repeated one included; the refusals add none.
    // The key is the booking id and the status joined by a bar, so repeating a status repeats its
    // key.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].idempotencyKey, "r1|seated");
    EXPECT_EQ(changes[1].idempotencyKey, "r1|completed");
    EXPECT_EQ(changes[2].idempotencyKey, "r1|completed");
    EXPECT_EQ(changes[0].payload, R"({"status":"seated"})");
    // Each change names the booking it belongs to, so the row can be tied to the one that created
    // it.
    EXPECT_EQ(changes[0].dependencyType, "reservation");
    EXPECT_EQ(changes[0].dependencyId, "r1");
    EXPECT_EQ(s.messagesOf("reservation.statusChanged").size(), 3u);
}

TEST(ReservationsRoutes, EveryTableChangeGetsItsOwnKey) {
    OrdersServer s;
    Json body = booking("19:00");
    body["id"] = "r1";
    ASSERT_EQ(post(s, body).status, 201);
    const auto setTables = [&](const Json& ids) {
        return s.call("PATCH", reservations("/r1/tables"), kDevice, Json{{"tableIds", ids}}.dump());
    };
    // The booking already holds table A, and setting the same table again is still accepted and
    // queued as a change; it does not conflict with itself.
    ASSERT_EQ(setTables(Json::array({"A"})).status, 200);
    ASSERT_EQ(setTables(Json::array({"B"})).status, 200);
    // Only the empty string is dropped from the list; the entry of two blanks is kept, as the
    // answer and the queued payload show.
    const Answer again = setTables(Json::array({"", "  ", "A"}));
    ASSERT_EQ(again.status, 200) << again.raw.body;
    EXPECT_EQ(again.json["tableIds"], Json::array({"  ", "A"}));

    const std::vector<db::OutboxEntryRow> changes = s.outboxOf("reservation_tables");
    ASSERT_EQ(changes.size(), 3u);
    // A set drops duplicates, so its size equals the number of rows only if no key repeats. A key
    // made from the booking and its tables alone could give the first and a later change to A the
    // same one.
    std::set<std::string> keys;
    for (const db::OutboxEntryRow& row : changes) {
        // The key is optional, so it is checked before it is read.
        ASSERT_TRUE(row.idempotencyKey);
        keys.insert(*row.idempotencyKey);
    }
    EXPECT_EQ(keys.size(), 3u) << "A, B and A again must reach the cloud as three changes";
    EXPECT_EQ(changes[2].payload, R"({"tableIds":["  ","A"]})");
    EXPECT_EQ(s.messagesOf("reservation.tablesChanged").size(), 3u);

    // A list that is empty once the empty string is dropped, a plain string and null all get the
    // same refusal.
    for (const Json& empty : {Json::array({""}), Json("A"), Json()}) {
        const Answer refused = setTables(empty);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.detail(), "tableIds bo'sh bo'lmasin — bronni bekor qilish uchun PATCH "
                                    "/r1/status ishlating");
    }
    EXPECT_EQ(
        s.call("PATCH", reservations("/nope/tables"), kDevice, R"({"tableIds":["A"]})").status,
        404);
    // Neither the refusals nor the unknown booking queued anything more.
    EXPECT_EQ(s.outboxOf("reservation_tables").size(), 3u);
}

TEST(ReservationsRoutes, ListsADayOrAPeriod) {
    // Has to come before the days are worked out, since they are kept and used through the whole
    // test.
    awayFromMidnight();
    OrdersServer s;
    const std::string nextDay = tomorrow();
    Json next = booking("19:00", Json::array({"A"}), nextDay);
    next["id"] = "r-tomorrow";
    ASSERT_EQ(post(s, next).status, 201);
    const std::string today = localDayAndTime(0).first;
    // The last minute of today is still ahead whenever the test gets here. It has no table, so no
    // conflict can refuse it.
    Json late = booking("23:59", Json::array(), today);
    late["id"] = "r-today";
    ASSERT_EQ(post(s, late).status, 201);

    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Without options the list is today's. A lone from is not a period and is ignored, so
    // from=tomorrow still lists today. With both ends given, the end carries a time, so tomorrow's
    // booking at 19:00 falls before 23:59:59 and is included.
    for (const Case& c :
         {Case{"?date=" + nextDay, {"r-tomorrow"}}, Case{"", {"r-today"}},
          Case{"?from=" + nextDay, {"r-today"}},
          Case{"?from=" + today + "&to=" + nextDay + "T23:59:59", {"r-today", "r-tomorrow"}}}) {
        SCOPED_TRACE(c.query);
        const Answer a = s.call("GET", reservations(c.query));
        ASSERT_EQ(a.status, 200) << a.raw.body;
        std::vector<std::string> ids;
        for (const Json& r : a.json)
            ids.push_back(r["id"]);
        // Both sides are sorted, so this test says nothing about the order of the list.
        std::sort(ids.begin(), ids.end());
        std::vector<std::string> expected = c.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected);
    }
    // Both ends are given here because a lone from would be ignored and its bad value not noticed.
    const Answer bad = s.call("GET", reservations("?from=soon&to=" + nextDay));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.detail(), "Invalid date for from (ISO 8601 expected)");
}

}  // namespace
}  // namespace kelmor::test
