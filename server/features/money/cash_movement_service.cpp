/*
 * Records cash movements of a cashier session and lists them with their types. record() runs the
 * checks, the insert and the outbox entry in one database transaction through storeMovement(),
 * then announces the movement on the event bus once that has succeeded. A repeated request is
 * answered with the stored movement, marked as a replay, and is neither queued nor announced
 * again. The other methods read rows and convert them to models.
 */
#include "server/features/money/cash_movement_service.h"

#include "core/models/shift.h"
#include "core/rules/money.h"
#include "core/utils/uuid.h"
#include "local_db/src/dao/cash_movement_types_dao.h"
#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/outbox_dao.h"
#include "local_db/src/dao/shifts_dao.h"
#include "local_db/src/database/app_database.h"
#include "server/core/refusals.h"
#include "server/features/staff/authorizing_employee.h"
#include "server/features/write_path.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace kelmor {

namespace {

constexpr std::string_view kMovementPermission = "finance.cash_movement.create";

// What storeMovement() hands back to record(): the stored row, and whether it was there before
// this request.
struct MovementWrite {
    db::CashMovementRow row;
    bool replay = false;
};

// The movement as the terminal chose it; the device is the server's, and the time only counts
// when the terminal sent one.
bool sameContent(const db::CashMovementRow& stored, const MovementAsk& ask) {
    // The session, type and amount are dereferenced unchecked, so this may be called only after
    // storeMovement() has refused a request lacking them. Amounts are compared in tiyin and times
    // by their epoch seconds.
    return stored.cashierSessionId == *ask.sessionId && stored.movementTypeId == *ask.typeId &&
           toTiyin(stored.amount) == toTiyin(*ask.amount) && stored.note == ask.note &&
           stored.performedBy == ask.performedBy &&
           (!ask.occurredAt || stored.occurredAt.epochSeconds() == ask.occurredAt->epochSeconds());
}

// Every check and the write in one transaction, so that a movement is never stored under a
// session that closed after it was checked.
MovementWrite storeMovement(db::Db& c, const MovementAsk& ask, const DateTime& now) {
    const db::CashMovementsDao movements;
    // A twin with the same key may have committed since the replay check.
    if (std::optional<db::CashMovementRow> stored = movements.findByIdempotencyKey(c, ask.key))
        return MovementWrite{.row = std::move(*stored), .replay = true};
    if (!ask.sessionId) throw RequestInvalid("cashierSessionId required");
    const std::optional<Shift> session = db::ShiftsDao{}.findById(c, *ask.sessionId);
    if (!session) throw RecordNotFound("Session " + *ask.sessionId + " topilmadi");
    // A closed session takes no more movements; the row is read in this same transaction, so the
    // status is the one the insert relies on.
    if (session->status != ShiftStatus::open)
        throw StateConflict("Yopilgan smenaga kassa harakati yozib bo'lmaydi");
    if (!ask.typeId) throw RequestInvalid("movementTypeId required");
    // The sign is tested in tiyin, the unit amounts are compared in, so an amount that comes to
    // zero tiyin is refused along with negative ones.
    if (!ask.amount || toTiyin(*ask.amount) <= 0) throw RequestInvalid("amount must be > 0");
    if (!isMoneyAmount(*ask.amount)) throw RequestInvalid("amount is out of range");
    const std::optional<db::CashMovementTypeRow> type =
        db::CashMovementTypesDao{}.findById(c, *ask.typeId);
    // An unknown type is refused as an invalid request, unlike an unknown session, which is
    // reported as not found.
    if (!type) throw RequestInvalid("Kassa harakati turi topilmadi: " + *ask.typeId);
    if (!type->isActive) throw StateConflict("Bu kassa harakati turi o'chirilgan: " + type->name);
    // The result is not looked at, so a refusal has to arrive as an exception, which leaves the
    // function before anything is written.
    requireAuthorizingEmployee(c, ask.performedBy, kMovementPermission);

    // A terminal may choose the id itself; otherwise a fresh one is made, which the look-up below
    // is not expected to find.
    const std::string id = ask.id.value_or(newUuid());
    // A movement id names one movement: the same one again is a retry, other content a clash.
    if (std::optional<db::CashMovementRow> sameId = movements.findById(c, id)) {
        // Reached when the id is known but the idempotency key is not. Sending id "m1" again with
        // the same content returns the stored row; sending it with 700 where 500 is stored is a
        // conflict.
        if (!sameContent(*sameId, ask))
            throw StateConflict("Cash movement " + id + " already exists");
        return MovementWrite{.row = std::move(*sameId), .replay = true};
    }

    // The operation comes from the movement type and not from the request, so the terminal cannot
    // pick a direction that contradicts the type. Without a time from the terminal, the movement
    // counts as having happened now.
    const CashMovement movement{
        .id = id,
        .cashierSessionId = *ask.sessionId,
        .movementTypeId = *ask.typeId,
        .operation = parseCashMovementOperation(type->operation),
        .amount = *ask.amount,
        .note = ask.note,
        .performedBy = ask.performedBy,
        .occurredAt = ask.occurredAt.value_or(now),
        .createdAt = now,
    };
    MovementWrite written;
    // The model is stored twice in one row: as columns and as its JSON text. A new field has to be
    // added to both to stay consistent.
    written.row =
        movements.insertIfAbsent(c, db::CashMovementsCompanion::insert({
                                        .id = movement.id,
                                        .deviceId = ask.deviceId,
                                        .cashierSessionId = movement.cashierSessionId,
                                        .movementTypeId = movement.movementTypeId,
                                        .operation = std::string(wireWord(movement.operation)),
                                        .amount = movement.amount,
                                        .note = movement.note,
                                        .performedBy = movement.performedBy,
                                        .idempotencyKey = ask.key,
                                        .occurredAt = movement.occurredAt,
                                        .createdAt = now,
                                        .rawJson = movement.toJson().dump(),
                                    }));
    // Queued in the same transaction as the insert, so a movement is not stored without its outbox
    // entry, nor queued without being stored. The entry reuses the row's idempotency key and names
    // the session's opening as what it depends on.
    db::OutboxDao{}.enqueue(c, db::outbox::kCashMovement, written.row.id, db::outbox::kCreate,
                            db::cashMovementRowToModel(written.row).toJson().dump(),
                            {.idempotencyKey = written.row.idempotencyKey,
                             .dependencyType = std::string(db::outbox::kSessionOpen),
                             .dependencyId = *ask.sessionId});
    return written;
}

}  // namespace

CashMovementService::CashMovementService(std::shared_ptr<db::AppDatabase> database,
                                         std::shared_ptr<EventBus> bus)
    : database_(std::move(database)), bus_(std::move(bus)) {}

// Looks a movement up by its idempotency key without writing; an unknown key gives nullopt rather
// than a refusal.
QCoro::Task<std::optional<CashMovement>> CashMovementService::findByKey(std::string key) {
    auto find = [key](db::Db& c) -> std::optional<CashMovement> {
        const std::optional<db::CashMovementRow> row =
            db::CashMovementsDao{}.findByIdempotencyKey(c, key);
        if (!row) return std::nullopt;
        return db::cashMovementRowToModel(*row);
    };
    auto finding = database_->run(std::move(find));
    co_return co_await std::move(finding);
}

QCoro::Task<RecordedMovement> CashMovementService::record(MovementAsk ask) {
    // Taken once, so a movement sent without a time gets the same instant for when it occurred and
    // when it was created.
    const DateTime now = DateTime::now();
    auto store = [ask = std::move(ask), now](db::Db& c) {
        const MovementWrite written = storeMovement(c, ask, now);
        return RecordedMovement{db::cashMovementRowToModel(written.row), written.replay};
    };
    auto storing = database_->transaction(std::move(store));
    RecordedMovement recorded = co_await std::move(storing);
    // The transaction has been awaited by now, so listeners do not hear of a movement whose write
    // was refused. A replay was not written by this request and stays silent.
    if (!recorded.replay) {
        OrderedJson payload = OrderedJson::object();
        payload["movement"] = recorded.movement.toJson();
        announce(bus_.get(), "cash_movement.recorded", std::move(payload));
    }
    co_return recorded;
}

// An unknown session is not checked for here, so it is not refused by this method itself.
QCoro::Task<std::vector<CashMovement>> CashMovementService::listBySession(std::string sessionId) {
    auto list = [sessionId](db::Db& c) {
        std::vector<CashMovement> movements;
        for (const db::CashMovementRow& row : db::CashMovementsDao{}.listBySession(c, sessionId))
            movements.push_back(db::cashMovementRowToModel(row));
        return movements;
    };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

// Lists the active types; storeMovement() checks the flag again, since a type may be switched off
// after a terminal has read this list.
QCoro::Task<std::vector<CashMovementType>> CashMovementService::activeTypes() {
    auto list = [](db::Db& c) {
        std::vector<CashMovementType> types;
        for (const db::CashMovementTypeRow& row : db::CashMovementTypesDao{}.listActive(c))
            types.push_back(db::cashMovementTypeRowToModel(row));
        return types;
    };
    auto listing = database_->run(std::move(list));
    co_return co_await std::move(listing);
}

}  // namespace kelmor
