/*
 * Checks reservation requests and leaves the storing and finding to ReservationService. A new
 * booking passes through readNewReservation, which turns the body, the headers and the current
 * time into one NewReservation or throws before the service is called. The status and table
 * changes check the device id first and then read the body. Listing asks for either a period or a
 * single day. Each handler awaits the service and answers the resulting reservations as JSON.
 */
#include "server/rest/routes/reservations_routes.h"

#include "core/rules/reservation_rules.h"
#include "core/utils/uuid.h"
#include "server/features/reservations/reservation_service.h"
#include "server/rest/api_exception.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

using Reservations = std::shared_ptr<ReservationService>;

// Inclusive: 100 guests are accepted, 101 are refused.
constexpr std::int64_t kMaxReservationGuests = 100;

// The element texts of a JSON list, empty ones dropped (not trimmed: a blank id is an id).
std::vector<std::string> tableIdsOf(const OrderedJson& list) {
    // An element that is not a string is taken as its JSON text, so [5, "", "a"] gives "5" and
    // "a". Order and duplicates are kept. Callers check that the value is an array first.
    std::vector<std::string> ids;
    for (const OrderedJson& element : list) {
        std::string text = element.is_string() ? element.get<std::string>() : element.dump();
        if (!text.empty()) ids.push_back(std::move(text));
    }
    return ids;
}

// The body checks of a new booking, each refusal before anything is read or written.
NewReservation readNewReservation(const HttpRequest& request, const DateTime& now) {
    const OrderedJson body = readJsonBody(request);
    const std::optional<std::string> name = bodyTrimmedText(body, "customerName");
    if (!name) throw ApiException::badRequest("customerName required");
    const std::optional<std::string> phone = bodyTrimmedText(body, "customerPhone");
    if (!phone) throw ApiException::badRequest("customerPhone required");
    const std::optional<std::string> dateText = bodyText(body, "date");
    // An empty text is refused as missing, before the parser could report it as a bad format.
    if (!dateText || dateText->empty()) throw ApiException::badRequest("date required (ISO 8601)");
    const std::optional<DateTime> date = DateTime::tryParseIso(*dateText);
    if (!date) throw ApiException::badRequest("date must be ISO 8601");
    const std::optional<std::string> time = bodyTrimmedText(body, "time");
    if (!time) throw ApiException::badRequest("time required (HH:MM)");
    const std::optional<std::int64_t> guests = bodyTruncatedInteger(body, "guestCount");
    // A missing count gets the same refusal as zero or a negative one.
    if (!guests || *guests <= 0) throw ApiException::badRequest("guestCount must be > 0");
    if (*guests > kMaxReservationGuests)
        throw ApiException::badRequest("Mehmonlar soni 100 dan oshmasligi kerak");

    NewReservation out;
    // Minutes since midnight. When the time yields none, the check against the past is skipped and
    // the service receives startMinute empty.
    out.startMinute = minutesOfDay(*time);
    if (out.startMinute) {
        // The day comes from the date and the clock time from the separate field: "19:30" is
        // minute 1170, which gives hour 19 and minute 30. Any clock time within the date itself is
        // overwritten, so the start that is judged is the one the guest booked.
        DateTimeFields start = fieldsOf(*date);
        start.hour = *out.startMinute / 60;
        start.minute = *out.startMinute % 60;
        start.second = 0;
        start.microsecond = 0;
        if (reservationIsInPast(now, dateTimeFromFields(start, false))) {
            throw ApiException::badRequest(
                "O'tgan vaqtga bron yaratib bo'lmaydi — kelasi vaqtni tanlang");
        }
    }
    // Comes after the checks above, so a request that fails one of them and also lacks a device id
    // is answered with the body's fault.
    const std::string deviceId = requireDeviceId(request);

    std::vector<std::string> tableIds;
    // A booking may come without tables: an absent or null list leaves tableIds empty, and only a
    // value of another type is refused.
    if (const auto list = body.find("tableIds"); list != body.end() && !list->is_null()) {
        if (!list->is_array()) throw ApiException::badRequest("tableIds must be a list");
        tableIds = tableIdsOf(*list);
    }
    const std::optional<std::int64_t> duration = bodyTruncatedInteger(body, "durationMinutes");
    // The hold window also takes a missing duration. Its result goes into both lengthMinutes and
    // the record's durationMinutes, so the two agree and may differ from what the terminal sent.
    out.lengthMinutes = reservationHoldWindow(duration).count();

    Reservation& r = out.reservation;
    // An id sent by the terminal is kept; otherwise the booking gets a new one here.
    r.id = bodyRecordId(body).value_or(newUuid());
    r.deviceId = deviceId;
    r.customerName = *name;
    r.customerPhone = *phone;
    r.customerEmail = bodyText(body, "customerEmail");
    // Stored as parsed, without the hour and minute worked out above; the clock time stays in its
    // own field.
    r.date = *date;
    r.time = *time;
    r.guestCount = *guests;
    r.tableIds = std::move(tableIds);
    r.durationMinutes = out.lengthMinutes;
    r.note = bodyText(body, "note");
    r.depositAmount = bodyMoney(body, "depositAmount").value_or(0.0);
    r.status = bodyText(body, "status").value_or("pending");
    // The same instant that the past check used, so a new booking's two timestamps are equal.
    r.createdAt = now;
    r.updatedAt = now;
    out.idempotencyKey = request.header("idempotency-key");
    return out;
}

OrderedJson listJson(const std::vector<Reservation>& found) {
    // Starts as an array, so a search that finds nothing answers [].
    OrderedJson out = OrderedJson::array();
    for (const Reservation& r : found)
        out.push_back(r.toJson());
    return out;
}

QCoro::Task<HttpResponse> listReservations(Reservations reservations, HttpRequest request) {
    const std::optional<DateTime> from = parseDateQuery(request, "from");
    const std::optional<DateTime> to = parseDateQuery(request, "to");
    // The period needs both ends. With only one of them the request falls through to the list of a
    // single day.
    if (from && to) {
        auto between = reservations->listBetween(*from, *to);
        const std::vector<Reservation> inPeriod = co_await std::move(between);
        co_return jsonOk(listJson(inPeriod));
    }
    // Without a date the day is today.
    const DateTime day = parseDateQuery(request, "date").value_or(DateTime::now());
    auto ofDay = reservations->listOfDay(day);
    const std::vector<Reservation> onDay = co_await std::move(ofDay);
    co_return jsonOk(listJson(onDay));
}

QCoro::Task<HttpResponse> createReservation(Reservations reservations, HttpRequest request) {
    // The clock is read once per request, and a refusal is thrown while the argument is built,
    // before create is entered.
    auto creating = reservations->create(readNewReservation(request, DateTime::now()));
    const Reservation created = co_await std::move(creating);
    co_return jsonResponse(201, created.toJson());
}

QCoro::Task<HttpResponse> changeStatus(Reservations reservations, HttpRequest request) {
    const std::string id = request.param("id");
    const std::string deviceId = requireDeviceId(request);
    const OrderedJson body = readJsonBody(request);
    // A missing status is passed on as empty text, which leaves judging the value to the service.
    auto changing =
        reservations->changeStatus(id, bodyTrimmedText(body, "status").value_or(""), deviceId);
    const Reservation updated = co_await std::move(changing);
    co_return jsonOk(updated.toJson());
}

QCoro::Task<HttpResponse> changeTables(Reservations reservations, HttpRequest request) {
    const std::string id = request.param("id");
    const std::string deviceId = requireDeviceId(request);
    const OrderedJson body = readJsonBody(request);
    std::vector<std::string> tableIds;
    // Unlike at creation, a value that is not a list gets no message of its own: it leaves
    // tableIds empty and meets the refusal below.
    if (const auto list = body.find("tableIds"); list != body.end() && list->is_array())
        tableIds = tableIdsOf(*list);
    // Also reached by a list holding only empty texts. A booking cannot be stripped of its tables
    // here; the message points to the status route for cancelling it.
    if (tableIds.empty()) {
        throw ApiException::badRequest(
            "tableIds bo'sh bo'lmasin — bronni bekor qilish uchun PATCH /" + id +
            "/status ishlating");
    }
    // A retried request keeps its own key; each other change is a change of its own.
    std::string change = request.header("idempotency-key").value_or(newUuid());
    auto changing =
        reservations->changeTables(id, std::move(tableIds), std::move(change), deviceId);
    const Reservation updated = co_await std::move(changing);
    co_return jsonOk(updated.toJson());
}

}  // namespace

Router buildReservationsRouter(Reservations reservations) {
    Router router;
    // The service pointer is captured by value and copied into each coroutine, so the service
    // outlives a request that is still waiting on it.
    router.get("/", [reservations](HttpRequest r) {
        return listReservations(reservations, std::move(r));
    });
    router.post("/", [reservations](HttpRequest r) {
        return createReservation(reservations, std::move(r));
    });
    // Both PATCH handlers read this segment with param("id"), so the name in the path must match.
    router.patch("/<id>/status", [reservations](HttpRequest r) {
        return changeStatus(reservations, std::move(r));
    });
    router.patch("/<id>/tables", [reservations](HttpRequest r) {
        return changeTables(reservations, std::move(r));
    });
    return router;
}

}  // namespace kelmor
