/*
 * Each of the two coroutines does its reads and writes inside one transaction closure on the
 * database worker and carries the outcome back as plain values. Logging and bus events follow
 * after the await, so a transaction that throws announces nothing. Both leave alone the
 * reservations that the outbox's live keys still name, and both let the guard stop them before
 * they write.
 */
#include "server/sync/reservation_pull.h"

#include "api_client/src/models/reservation_dto.h"
#include "core/models/reservation.h"
#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/reservations_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/services/event_bus.h"
#include "sync_engine/src/mappers/reservation_write_mapper.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace kelmor {

namespace {

const Logger kReservationPullLog{"reservation_pull"};

// What one page did on the worker: the reservations written, those of them that are new or
// changed, and the lines to log once back on the event loop.
struct ReservationPageOutcome {
    int written = 0;
    std::vector<std::string> changedIds;
    std::vector<std::string> skippedIds;
    std::vector<std::pair<std::string, std::string>> failures;  // id, error
};

// Builds the key in the outbox's form, so type "reservation" and id "r1" look up "reservation|r1".
bool liveKey(const std::set<std::string>& keys, const char* type, const std::string& id) {
    return keys.contains(std::string(type) + "|" + id);
}

}  // namespace

// Compares copies in which both time fields hold the same fixed value, so they drop out of the
// equality. A field added to Reservation counts as content unless it is neutralised here too.
bool reservationContentChanged(const Reservation& stored, const Reservation& incoming) {
    const auto plain = [](const Reservation& r) {
        return r.copyWith([](Reservation& c) {
            c.updatedAt = DateTime::fromMicros(0);
            c.syncedAt.reset();
        });
    };
    return !(plain(stored) == plain(incoming));
}

QCoro::Task<int> applyPulledReservations(std::shared_ptr<db::AppDatabase> database,
                                         std::string deviceId, std::vector<ReservationDto> page,
                                         std::shared_ptr<EventBus> bus, const Clock& clock,
                                         PullWriteGuard guard) {
    // An empty page ends here, before the guard is asked or the database is used.
    if (page.empty()) co_return 0;
    const Clock* clockPtr = &clock;
    // One closure for the page: the outbox keys, each stored record and its write are read and
    // written without other work between them, so a terminal's edit cannot slip in between
    // the check and the write.
    auto apply = [page = std::move(page), deviceId, clockPtr,
                  guard](db::Db& c) -> ReservationPageOutcome {
        // Asked inside the transaction and ahead of the first write, so a refusal drops the whole
        // page.
        if (guard && !guard()) throw PullCancelled();
        const std::set<std::string> keys = db::OutboxDao(*clockPtr).liveEntityKeys(c);
        const db::ReservationsDao reservations;
        ReservationPageOutcome out;
        for (const ReservationDto& dto : page) {
            // Writing the cloud's row here would replace a local edit that has not been sent yet.
            if (liveKey(keys, "reservation", dto.id) ||
                liveKey(keys, "reservation_status", dto.id)) {
                out.skippedIds.push_back(dto.id);
                continue;
            }
            // Caught per reservation, so one bad record does not cost the rest of the page.
            // Reading the keys above is outside the try, and its failure ends the call.
            try {
                const std::optional<Reservation> stored = reservations.findById(c, dto.id);
                const Reservation mapped =
                    ReservationWriteMapper::fromDto(dto, deviceId, stored, *clockPtr);
                // An unchanged reservation is still written and counted, but not announced. With
                // five in the page, one skipped, one failing and one unchanged, the call returns 3
                // and emits two events if the other two differ.
                const bool changed = !stored || reservationContentChanged(*stored, mapped);
                reservations.upsert(c, mapped);
                ++out.written;
                if (changed) out.changedIds.push_back(dto.id);
            } catch (...) {
                out.failures.emplace_back(dto.id, currentExceptionText());
            }
        }
        return out;
    };
    QCoro::Task<ReservationPageOutcome> applying = database->transaction(std::move(apply));
    const ReservationPageOutcome out = co_await std::move(applying);
    for (const std::string& skippedId : out.skippedIds)
        kReservationPullLog.fine("skip " + skippedId + ": lokal o'zgarish hali outbox'da");
    for (const auto& [failedId, error] : out.failures)
        kReservationPullLog.warning("bron " + failedId + " qo'llanmadi: " + error, error);
    // Runs after the transaction was awaited, so a terminal that reads the reservation on this
    // event finds the new row. Changed reservations use the same event type as new ones.
    if (bus) {
        for (const std::string& changedId : out.changedIds) {
            bus->emitEvent(WsEventType::reservationCreated,
                           OrderedJson{{"reservationId", changedId}});
        }
    }
    co_return out.written;
}

QCoro::Task<int> mirrorDeletedReservations(std::shared_ptr<db::AppDatabase> database,
                                           std::shared_ptr<EventBus> bus, DateTime start,
                                           std::set<std::string> seenIds, DateTime end,
                                           const Clock& clock, PullWriteGuard guard) {
    // The closure keeps only this pointer, so the clock must outlive the coroutine.
    const Clock* clockPtr = &clock;
    using Closed = std::pair<int, std::vector<std::string>>;
    auto mirror = [start, end, seenIds = std::move(seenIds), clockPtr, guard](db::Db& c) -> Closed {
        const db::ReservationsDao reservations;
        const std::vector<std::string> candidates = reservations.deletableIdsBetween(c, start, end);
        if (candidates.empty()) return {0, {}};
        const std::set<std::string> keys = db::OutboxDao(*clockPtr).liveEntityKeys(c);
        std::vector<std::string> kept;
        // seenIds must hold the ids of every page of the window, since a candidate absent from it
        // counts as gone from the cloud. Here a live "reservation_tables" entry protects too,
        // unlike in the page write. With candidates r1, r2 and r3, r1 seen and r2 waiting in the
        // outbox, only r3 is closed.
        for (const std::string& id : candidates) {
            if (seenIds.contains(id) || liveKey(keys, "reservation", id) ||
                liveKey(keys, "reservation_status", id) || liveKey(keys, "reservation_tables", id))
                continue;
            kept.push_back(id);
        }
        if (kept.empty()) return {0, {}};
        // Asked only when there is something to delete, so a stale pull without candidates returns
        // 0 instead of throwing.
        if (guard && !guard()) throw PullCancelled();
        const int n = reservations.softDeleteAll(c, kept, clockPtr->now());
        return {n, std::move(kept)};
    };
    QCoro::Task<Closed> closing = database->transaction(std::move(mirror));
    const Closed closed = co_await std::move(closing);
    // Gated on the rows changed, not on the ids chosen. One event carries all the ids, where the
    // page write emits one per reservation.
    if (closed.first > 0) {
        kReservationPullLog.info("bulutda o'chirilgan " + std::to_string(closed.first) +
                                 " ta bron lokalda ham yopildi");
        if (bus) {
            bus->emitEvent(WsEventType::reservationDeleted,
                           OrderedJson{{"reservationIds", closed.second}});
        }
    }
    co_return closed.first;
}

}  // namespace kelmor
