/*
 * Builds the branch's services once and wires them to each other. The order write service comes
 * first, then the paid-order closer that works through it, then the services that take either.
 * Order returns and the kitchen share that one write service, and payments and cashier sessions
 * share the one closer.
 */
#include "server/features/feature_services.h"

#include "api_client/src/endpoints/menu_endpoint.h"
#include "local_db/src/database/app_database.h"
#include "server/core/ports/reconciliation_sweeper.h"
#include "server/core/services/event_bus.h"
#include "server/core/services/profile_cache.h"
#include "server/features/customers/customer_service.h"
#include "server/features/employees/staff_directory.h"
#include "server/features/kitchen/kds_board.h"
#include "server/features/kitchen/kds_service.h"
#include "server/features/markings/marking_service.h"
#include "server/features/menu/menu_service.h"
#include "server/features/money/cash_movement_service.h"
#include "server/features/money/debt_service.h"
#include "server/features/orders/order_lock_service.h"
#include "server/features/orders/order_reads.h"
#include "server/features/orders/order_return_service.h"
#include "server/features/orders/order_write_service.h"
#include "server/features/orders/paid_order_closer.h"
#include "server/features/payments/payment_service.h"
#include "server/features/reservations/reservation_service.h"
#include "server/features/sessions/cashier_session_service.h"
#include "server/features/tables/table_service.h"

#include <nlohmann/json.hpp>

namespace kelmor {

FeatureServices makeFeatureServices(const FeatureDeps& deps) {
    // Local copies, because the deleters and the settings reader below capture them and may
    // outlive deps.
    const auto database = deps.database;
    const auto bus = deps.bus;
    FeatureServices s;
    // The two hold plain references: their deleters keep what they refer to alive.
    s.orderWrites = std::shared_ptr<OrderWriteService>(
        new OrderWriteService(*database, bus.get()),
        [database, bus](OrderWriteService* service) { delete service; });
    const auto profiles = deps.profiles;
    // Asks the cache at each call, so the closer gets the settings as they are then. The body
    // never suspends, so it is done with the captured pointer before the call returns; a co_await
    // added before that use would need the lambda to outlive the task.
    PaidOrderCloser::SettingsReader settings =
        [profiles]() -> QCoro::Task<std::optional<OrderedJson>> {
        if (!profiles) co_return std::nullopt;
        co_return profiles->readSettings();
    };
    // The closer's deleter holds this pointer, so the write service outlives the closer in
    // whatever order the holders let go. The captures are released only after the delete has run.
    const auto writes = s.orderWrites;
    s.paidOrderCloser = std::shared_ptr<PaidOrderCloser>(
        new PaidOrderCloser(*database, *writes, std::move(settings)),
        [database, writes](PaidOrderCloser* closer) { delete closer; });

    // The services from here on are handed shared pointers, so they need no deleter of their own.
    // They must stay below the two above: built earlier, they would be given a null write service
    // or closer.
    s.orderReads = std::make_shared<OrderReads>(database);
    s.orderReturns = std::make_shared<OrderReturnService>(database, s.orderWrites);
    s.orderLocks = std::make_shared<OrderLockService>(database, bus, deps.lockTtl);
    s.payments = std::make_shared<PaymentService>(database, bus, s.paidOrderCloser);
    s.debts = std::make_shared<DebtService>(database);
    s.cashMovements = std::make_shared<CashMovementService>(database, bus);
    s.sessions = std::make_shared<CashierSessionService>(database, bus, s.paidOrderCloser, profiles,
                                                         deps.reconciliationSweeper);
    s.reservations = std::make_shared<ReservationService>(database, bus);
    s.tables = std::make_shared<TableService>(database, bus);
    s.customers = std::make_shared<CustomerService>(database);
    s.kitchen = std::make_shared<KdsService>(deps.deviceId, database, bus, s.orderWrites);
    // Profiles may be null here: the board then answers with its default target of 20 minutes for
    // dine-in, takeaway and delivery.
    s.kdsBoard = std::make_shared<KdsBoard>(database, profiles);
    s.menu = std::make_shared<MenuService>(database, deps.menuEndpoint);
    s.markings = std::make_shared<MarkingService>(database);
    s.staff = std::make_shared<StaffDirectory>(database);
    return s;
}

}  // namespace kelmor
