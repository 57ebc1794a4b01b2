#include "server/rest/routes/reservations_routes.h"

#include "core/models/reservation.h"
#include "core/models/restaurant_table.h"
#include "core/rules/reservation_rules.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "local_db/src/dao/restaurant_tables_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/api_exception.h"
#include "server/core/services/event_bus.h"
#include "server/rest/http_headers.h"
#include "server/rest/request_helpers.h"
#include "server/rest/routes/body_integers.h"
#include "server/rest/routes/body_values.h"

#include <nlohmann/json.hpp>

#include <QUuid>

#include <algorithm>
#include <charconv>
#include <utility>

namespace kelmor {

// Every awaited task below is named before its co_await (GCC 12 and temporaries of a co_await
// expression).

namespace {

using Context = std::shared_ptr<const ReservationsRoutesDeps>;

constexpr std::int64_t kMaxGuests = 100;
constexpr const char* kTableTakenTitle = "Tanlangan stol shu vaqtga allaqachon bron qilingan";

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// Minutes of the day of an "HH:MM" text; none for anything else ("24:00", "1930", "9:5:0").
std::optional<int> minutesOfDay(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    const auto number = [](std::string_view digits) -> std::optional<int> {
        if (digits.empty() || digits.size() > 4) return std::nullopt;
        int value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    const std::optional<int> hour = number(text.substr(0, colon));
    const std::optional<int> minute = number(text.substr(colon + 1));
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
        return std::nullopt;
    return *hour * 60 + *minute;
}

// The element texts of a JSON list, empty ones dropped (not trimmed: a blank id is an id).
std::vector<std::string> tableIdsOf(const OrderedJson& list) {
    std::vector<std::string> ids;
    for (const OrderedJson& element : list) {
        std::string text = element.is_string() ? element.get<std::string>() : element.dump();
        if (!text.empty()) ids.push_back(std::move(text));
    }
    return ids;
}

struct NewReservation {
    Reservation reservation;
    std::optional<int> startMinute;  // none: the time is no "HH:MM", so no conflict check
    std::int64_t lengthMinutes = 0;
    std::optional<std::string> idempotencyKey;
};

// The body checks of a new booking, each refusal before anything is read or written.
NewReservation readNewReservation(const HttpRequest& request, const DateTime& now) {
    const OrderedJson body = readJsonBody(request);
    const std::optional<std::string> name = bodyTrimmedText(body, "customerName");
    if (!name) throw ApiException::badRequest("customerName required");
    const std::optional<std::string> phone = bodyTrimmedText(body, "customerPhone");
    if (!phone) throw ApiException::badRequest("customerPhone required");
    const std::optional<std::string> dateText = bodyText(body, "date");
    if (!dateText || dateText->empty()) throw ApiException::badRequest("date required (ISO 8601)");
    const std::optional<DateTime> date = DateTime::tryParseIso(*dateText);
    if (!date) throw ApiException::badRequest("date must be ISO 8601");
    const std::optional<std::string> time = bodyTrimmedText(body, "time");
    if (!time) throw ApiException::badRequest("time required (HH:MM)");
    const std::optional<std::int64_t> guests = bodyTruncatedInteger(body, "guestCount");
    if (!guests || *guests <= 0) throw ApiException::badRequest("guestCount must be > 0");
    if (*guests > kMaxGuests)
        throw ApiException::badRequest("Mehmonlar soni 100 dan oshmasligi kerak");

    NewReservation out;
    out.startMinute = minutesOfDay(*time);
    if (out.startMinute) {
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
    const std::string deviceId = requireDeviceId(request);

    std::vector<std::string> tableIds;
    if (const auto list = body.find("tableIds"); list != body.end() && !list->is_null()) {
        if (!list->is_array()) throw ApiException::badRequest("tableIds must be a list");
        tableIds = tableIdsOf(*list);
    }
    const std::optional<std::int64_t> duration = bodyTruncatedInteger(body, "durationMinutes");
    out.lengthMinutes = reservationHoldWindow(duration).count();

    Reservation& r = out.reservation;
    const std::optional<std::string> id = bodyText(body, "id");
    r.id = id && !trimAscii(*id).empty() ? *id : newUuid();
    r.deviceId = deviceId;
    r.customerName = *name;
    r.customerPhone = *phone;
    r.customerEmail = bodyText(body, "customerEmail");
    r.date = *date;
    r.time = *time;
    r.guestCount = *guests;
    r.tableIds = std::move(tableIds);
    r.durationMinutes = out.lengthMinutes;
    r.note = bodyText(body, "note");
    r.depositAmount = bodyNumber(body, "depositAmount").value_or(0.0);
    r.status = bodyText(body, "status").value_or("pending");
    r.createdAt = now;
    r.updatedAt = now;
    out.idempotencyKey = request.header("idempotency-key");
    return out;
}

// Refuses a party larger than the booked tables seat, when every table is known and they seat
// anyone at all.
void checkCapacity(db::Db& c, const Reservation& r) {
    if (r.tableIds.empty()) return;
    const db::RestaurantTablesDao tables;
    std::int64_t seats = 0;
    for (const std::string& id : r.tableIds) {
        const std::optional<RestaurantTable> table = tables.findById(c, id);
        if (!table) return;
        seats += table->capacity;
    }
    if (seats > 0 && seats < r.guestCount) {
        throw ApiException::badRequest("Mehmonlar soni (" + std::to_string(r.guestCount) +
                                       ") tanlangan stollar sig'imidan (" + std::to_string(seats) +
                                       " kishi) oshib ketdi");
    }
}

bool isActiveStatus(std::string_view status) {
    return status == "pending" || status == "confirmed" || status == "arrived" ||
           status == "seated";
}

// Refuses the booking when an active booking of the same day holds one of its tables at an
// overlapping time.
void checkTablesFree(db::Db& c, const NewReservation& wanted) {
    const Reservation& r = wanted.reservation;
    if (!wanted.startMinute || r.tableIds.empty()) return;
    const std::int64_t start = *wanted.startMinute;
    for (const Reservation& other : db::ReservationsDao{}.listByDate(c, r.date)) {
        if (!isActiveStatus(other.status)) continue;
        std::vector<std::string> shared;
        for (const std::string& id : r.tableIds)
            if (std::find(other.tableIds.begin(), other.tableIds.end(), id) != other.tableIds.end())
                shared.push_back(id);
        if (shared.empty()) continue;
        const std::optional<int> otherStart = minutesOfDay(other.time);
        if (!otherStart) continue;
        const std::int64_t otherLength = other.durationMinutes > 0 ? other.durationMinutes : 120;
        if (start >= *otherStart + otherLength || *otherStart >= start + wanted.lengthMinutes)
            continue;
        throw ApiException(409, kTableTakenTitle,
                           other.customerName + " — " + other.time + " (≈" +
                               std::to_string(other.durationMinutes) +
                               " daqiqa) bandlikda. Boshqa stol yoki boshqa vaqt tanlang.",
                           OrderedJson{{"conflictingTableIds", shared},
                                       {"existingReservationId", other.id},
                                       {"existingTime", other.time},
                                       {"existingCustomer", other.customerName}});
    }
}

db::OutboxEnqueueOptions dependentOnReservation(const std::string& id, std::string key) {
    db::OutboxEnqueueOptions options;
    options.idempotencyKey = std::move(key);
    options.dependencyType = std::string(db::outbox::kReservation);
    options.dependencyId = id;
    return options;
}

void announce(const Context& ctx, WsEventType type, const Reservation& r,
              const std::string& deviceId) {
    if (!ctx->eventBus) return;
    ctx->eventBus->emitEvent(type,
                             OrderedJson{{"reservation", r.toJson()}, {"deviceId", deviceId}});
}

QCoro::Task<HttpResponse> listReservations(Context ctx, HttpRequest request) {
    const std::optional<DateTime> from = parseDateQuery(request, "from");
    const std::optional<DateTime> to = parseDateQuery(request, "to");
    std::function<std::vector<Reservation>(db::Db&)> read;
    if (from && to) {
        read = [from = *from, to = *to](db::Db& c) {
            return db::ReservationsDao{}.listBetween(c, from, to);
        };
    } else {
        const DateTime day = parseDateQuery(request, "date").value_or(DateTime::now());
        read = [day](db::Db& c) { return db::ReservationsDao{}.listByDate(c, day); };
    }
    auto reading = ctx->database->run(std::move(read));
    const std::vector<Reservation> found = co_await std::move(reading);
    OrderedJson out = OrderedJson::array();
    for (const Reservation& r : found)
        out.push_back(r.toJson());
    co_return jsonOk(out);
}

QCoro::Task<HttpResponse> createReservation(Context ctx, HttpRequest request) {
    const NewReservation wanted = readNewReservation(request, DateTime::now());
    // The capacity and table checks share the transaction of the write, so two terminals
    // booking one table at once cannot both pass them.
    auto write = [wanted](db::Db& c) {
        checkCapacity(c, wanted.reservation);
        checkTablesFree(c, wanted);
        const Reservation& r = wanted.reservation;
        db::ReservationsDao{}.upsert(c, r);
        db::OutboxEnqueueOptions options;
        options.idempotencyKey = wanted.idempotencyKey.value_or(r.id);
        db::OutboxDao{}.enqueue(c, db::outbox::kReservation, r.id, db::outbox::kCreate,
                                r.toJson().dump(), options);
    };
    auto writing = ctx->database->transaction(std::move(write));
    co_await std::move(writing);
    const Reservation& created = wanted.reservation;
    announce(ctx, WsEventType::reservationCreated, created, created.deviceId);
    co_return jsonResponse(201, created.toJson());
}

QCoro::Task<HttpResponse> changeStatus(Context ctx, HttpRequest request) {
    const std::string id = request.param("id");
    const std::string deviceId = requireDeviceId(request);
    const OrderedJson body = readJsonBody(request);
    const std::string status = bodyTrimmedText(body, "status").value_or("");
    if (std::find(reservationStatuses.begin(), reservationStatuses.end(), status) ==
        reservationStatuses.end()) {
        std::vector<std::string> names(reservationStatuses.begin(), reservationStatuses.end());
        throw ApiException::badRequest("status must be one of: " + joined(names, ", "));
    }
    const DateTime now = DateTime::now();
    auto write = [id, status, now](db::Db& c) {
        const db::ReservationsDao reservations;
        const std::optional<Reservation> stored = reservations.findById(c, id);
        if (!stored) throw ApiException::notFound("Reservation " + id + " not found");
        if (!reservationCanTransitionTo(stored->status, status)) {
            throw ApiException::conflict("Bron holatini '" + stored->status + "' dan '" + status +
                                         "' ga o'zgartirib bo'lmaydi");
        }
        std::optional<Reservation> updated = reservations.updateStatus(c, id, status, now);
        if (!updated) throw ApiException::notFound("Reservation " + id + " not found");
        // A repeat of the same status is the same change to the cloud: same key.
        db::OutboxDao{}.enqueue(c, db::outbox::kReservationStatus, id, db::outbox::kUpdate,
                                OrderedJson{{"status", status}}.dump(),
                                dependentOnReservation(id, id + "|" + status));
        return *updated;
    };
    auto writing = ctx->database->transaction(std::move(write));
    const Reservation updated = co_await std::move(writing);
    announce(ctx, WsEventType::reservationStatusChanged, updated, deviceId);
    co_return jsonOk(updated.toJson());
}

QCoro::Task<HttpResponse> changeTables(Context ctx, HttpRequest request) {
    const std::string id = request.param("id");
    const std::string deviceId = requireDeviceId(request);
    const OrderedJson body = readJsonBody(request);
    std::vector<std::string> tableIds;
    if (const auto list = body.find("tableIds"); list != body.end() && list->is_array())
        tableIds = tableIdsOf(*list);
    if (tableIds.empty()) {
        throw ApiException::badRequest(
            "tableIds bo'sh bo'lmasin — bronni bekor qilish uchun PATCH /" + id +
            "/status ishlating");
    }
    // A table list can come back to an earlier one (A, then B, then A again); a key made of the
    // list alone would repeat the first change's key and the cloud would drop the last change as
    // a duplicate. A retried request keeps its own key.
    const std::string change = request.header("idempotency-key").value_or(newUuid());
    const std::string key = id + "|tables|" + joined(tableIds, ",") + "|" + change;
    const DateTime now = DateTime::now();
    auto write = [id, tableIds, key, now](db::Db& c) {
        std::optional<Reservation> updated =
            db::ReservationsDao{}.updateTableIds(c, id, tableIds, now);
        if (!updated) throw ApiException::notFound("Reservation " + id + " not found");
        db::OutboxDao{}.enqueue(c, db::outbox::kReservationTables, id, db::outbox::kUpdate,
                                OrderedJson{{"tableIds", tableIds}}.dump(),
                                dependentOnReservation(id, key));
        return *updated;
    };
    auto writing = ctx->database->transaction(std::move(write));
    const Reservation updated = co_await std::move(writing);
    announce(ctx, WsEventType::reservationTablesChanged, updated, deviceId);
    co_return jsonOk(updated.toJson());
}

}  // namespace

Router buildReservationsRouter(ReservationsRoutesDeps deps) {
    const Context ctx = std::make_shared<const ReservationsRoutesDeps>(std::move(deps));
    Router router;
    router.get("/", [ctx](HttpRequest r) { return listReservations(ctx, std::move(r)); });
    router.post("/", [ctx](HttpRequest r) { return createReservation(ctx, std::move(r)); });
    router.patch("/<id>/status", [ctx](HttpRequest r) { return changeStatus(ctx, std::move(r)); });
    router.patch("/<id>/tables", [ctx](HttpRequest r) { return changeTables(ctx, std::move(r)); });
    return router;
}

}  // namespace kelmor
