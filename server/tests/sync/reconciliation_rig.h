// What the reconciliation tests share: the drainer rig (a real database file, the fake cloud's
// branch, the real pusher and drainer), and a sweeper built on the same database and cloud with
// the rig's clock and timers.
#pragma once

#include "api_client/src/endpoints/debts_endpoint.h"
#include "core/models/cash_movement.h"
#include "local_db/src/dao/cash_movements_dao.h"
#include "local_db/src/dao/debt_transactions_dao.h"
#include "local_db/src/dao/order_status_events_dao.h"
#include "local_db/src/dao/reconciliation_state_dao.h"
#include "local_db/src/dao/record_json.h"
#include "server/core/services/event_bus.h"
#include "server/sync/manifest_client.h"
#include "server/sync/reconciliation_sweeper.h"
#include "server/tests/sync/outbox_sync_rig.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::test {

// An order as the cloud answers it.
inline OrderedJson reconciliationCloudOrder(const std::string& id, const std::string& status) {
    return OrderedJson{{"id", id},
                       {"orderNumber", "C-" + id},
                       {"status", status},
                       {"orderType", "DINE_IN"},
                       {"createdAt", "2024-05-01T11:00:00"},
                       {"items", OrderedJson::array()},
                       {"total", 45000}};
}

inline OrderedJson reconciliationCloudPayment(const std::string& id, const std::string& orderId) {
    return OrderedJson{
        {"id", id},        {"orderId", orderId}, {"cashierSessionId", nullptr},
        {"amount", 45000}, {"method", "CARD"},   {"createdAt", "2024-05-01T11:30:00"}};
}

struct ReconciliationRig : DrainerRig {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<ReconciliationSweeper> sweeper;
    std::vector<WsMessage> events;

    // The incremental window starts at `windowStart` (default: a day before the rig's noon).
    explicit ReconciliationRig(std::optional<DateTime> windowStart = std::nullopt)
        : DrainerRig(DrainerRigOptions{.retries = 0}) {
        ReconciliationSweeperDeps deps;
        deps.database = database();
        deps.manifestClient = std::make_shared<CloudManifestClient>(client);
        deps.orderPuller = std::make_shared<CloudOrderPuller>(client, "server-1");
        deps.paymentPuller = std::make_shared<CloudPaymentPuller>(client);
        deps.debtLedgerPuller = std::make_shared<CloudDebtLedgerPuller>(
            std::make_shared<DebtsEndpoint>(client, "/api/v1/pos/debts", clock));
        deps.bus = bus;
        deps.branchId = "branch-1";
        deps.deviceId = "server-1";
        const DateTime start = windowStart.value_or(kSyncNoon.addSeconds(-86400));
        deps.windowProvider = [start] { return start; };
        deps.timers = &timers;
        deps.clock = &clock;
        sweeper = std::make_shared<ReconciliationSweeper>(std::move(deps));
        bus->listen(bus.get(), [this](const WsMessage& m) { events.push_back(m); });
    }
    ~ReconciliationRig() { sweeper->dispose(); }

    // ---- the outbox ----
    void kill(std::int64_t entryId, const std::string& reason) {
        run([this, entryId, reason](db::Db& c) {
            db::OutboxDao(clock).markDeadLetter(c, entryId, reason);
        });
    }
    std::vector<db::OutboxEntryRow> entriesOf(const std::string& type, const std::string& id) {
        return run([type, id](db::Db& c) {
            return db::OutboxEntriesTable::select(c, "WHERE entity_type = ? AND entity_id = ?",
                                                  type, id);
        });
    }
    std::int64_t outboxSize() { return scalar("SELECT COUNT(*) FROM outbox_entries"); }

    // ---- local records ----
    void seedEvent(const std::string& orderId, const std::string& eventId,
                   std::optional<std::string> from, const std::string& to,
                   std::optional<std::string> employee) {
        run([this, orderId, eventId, from, to, employee](db::Db& c) {
            db::OrderStatusEventsDao(clock).append(c,
                                                   db::NewOrderStatusEvent{.id = eventId,
                                                                           .orderId = orderId,
                                                                           .fromStatus = from,
                                                                           .toStatus = to,
                                                                           .deviceId = "dev-1",
                                                                           .employeeId = employee,
                                                                           .occurredAt = kSyncNoon,
                                                                           .rawJson = "{}"});
        });
    }
    void seedMovement(const std::string& id, const std::string& key, const std::string& session) {
        const CashMovement record = sampleMovement(id, session);
        run([record, key](db::Db& c) {
            db::CashMovementsDao{}.insertIfAbsent(
                c, db::CashMovementsCompanion::insert({.id = record.id,
                                                       .deviceId = "dev-1",
                                                       .cashierSessionId = record.cashierSessionId,
                                                       .movementTypeId = record.movementTypeId,
                                                       .operation = "WITHDRAWAL",
                                                       .amount = record.amount,
                                                       .note = record.note,
                                                       .idempotencyKey = key,
                                                       .occurredAt = record.occurredAt,
                                                       .createdAt = record.occurredAt,
                                                       .rawJson = db::encodeRecord(record)}));
        });
    }
    DebtTransaction repayment(const std::string& id) {
        return DebtTransaction{.id = id,
                               .direction = DebtDirection::repayment,
                               .debtorId = "c-1",
                               .debtorType = DebtorType::customer,
                               .amount = 20000.0,
                               .method = "cash",
                               .cashierSessionId = "s1",
                               .occurredAt = kSyncNoon};
    }
    void seedRepayment(const std::string& id, std::optional<DateTime> syncedAt = std::nullopt) {
        const DebtTransaction entry = repayment(id);
        run([this, entry, syncedAt](db::Db& c) {
            db::DebtTransactionsDao(clock).insertIfAbsent(
                c, db::debtEntryRow(entry, "dev-1", kSyncNoon, syncedAt));
        });
    }
    bool repaymentDeleted(const std::string& id) {
        return scalar("SELECT deleted FROM debt_transactions WHERE id = ?", id) == 1;
    }

    std::optional<Order> order(const std::string& id) {
        return run([this, id](db::Db& c) { return db::OrdersDao(clock).findById(c, id); });
    }
    std::int64_t paymentLsn(const std::string& id) {
        return scalar("SELECT IFNULL(cloud_lsn, 0) FROM payments WHERE id = ?", id);
    }
    std::optional<std::int64_t> watermark(const std::string& key = "branch-1") {
        return run([key](db::Db& c) { return db::ReconciliationStateDao{}.watermark(c, key); });
    }
    std::int64_t lastRunAt() {
        return scalar("SELECT IFNULL(last_run_at, 0) FROM reconciliation_state WHERE branch_id = ?",
                      std::string("branch-1"));
    }

    std::size_t posts(const std::string& path) { return cloud.requestsTo("POST", path).size(); }
    std::size_t manifestReads() {
        return cloud.requestsTo("GET", "/api/v1/pos/sync/manifest").size();
    }
};

}  // namespace kelmor::test
