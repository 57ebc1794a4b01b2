// One of each unit of work of the branch, built together from what they share, so that every
// caller (the LAN routes today; the window, the cloud synchronisation and the fiscal wing as
// they come) goes through the same services and the same write path
// (server/features/write_path.h).
#pragma once

#include "server/core/ports/reconciliation_sweeper.h"

#include <chrono>
#include <memory>
#include <string>

namespace kelmor {

class CashMovementService;
class CashierSessionService;
class CustomerService;
class DebtService;
class EventBus;
class KdsBoard;
class KdsService;
class MarkingService;
class MenuEndpoint;
class MenuService;
class OrderLockService;
class OrderReads;
class OrderReturnService;
class OrderWriteService;
class PaidOrderCloser;
class PaymentService;
class ProfileCache;
class ReservationService;
class StaffDirectory;
class TableService;
namespace db {
class AppDatabase;
}

struct FeatureDeps {
    std::shared_ptr<db::AppDatabase> database;
    std::shared_ptr<EventBus> bus;  // null: nothing is announced
    // The branch's POS settings (close policy, accounting day, kitchen targets); null: defaults.
    std::shared_ptr<ProfileCache> profiles;
    // The sweeper of the moment, asked at each close; none (or null) while no branch is selected:
    // a session close then runs no reconciliation.
    ReconciliationPassesReader reconciliationSweeper;
    // The cloud's menu for variant lookups; null while there is no cloud client.
    std::shared_ptr<MenuEndpoint> menuEndpoint;
    std::string deviceId;  // the server's own id: the author of the kitchen's status moves
    std::chrono::seconds lockTtl{60};
};

struct FeatureServices {
    std::shared_ptr<OrderWriteService> orderWrites;
    std::shared_ptr<PaidOrderCloser> paidOrderCloser;
    std::shared_ptr<OrderReads> orderReads;
    std::shared_ptr<OrderReturnService> orderReturns;
    std::shared_ptr<OrderLockService> orderLocks;
    std::shared_ptr<PaymentService> payments;
    std::shared_ptr<DebtService> debts;
    std::shared_ptr<CashMovementService> cashMovements;
    std::shared_ptr<CashierSessionService> sessions;
    std::shared_ptr<ReservationService> reservations;
    std::shared_ptr<TableService> tables;
    std::shared_ptr<CustomerService> customers;
    std::shared_ptr<KdsService> kitchen;
    std::shared_ptr<KdsBoard> kdsBoard;
    std::shared_ptr<MenuService> menu;
    std::shared_ptr<MarkingService> markings;
    std::shared_ptr<StaffDirectory> staff;
};

FeatureServices makeFeatureServices(const FeatureDeps& deps);

}  // namespace kelmor
