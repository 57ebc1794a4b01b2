#include "server/features/orders/order_write_service.h"

#include "core/models/reservation.h"
#include "core/utils/json_fwd.h"
#include "server/core/async_latch.h"
#include "server/ws/event_bus.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>

namespace kelmor {

struct OrderWriteService::CreateFlight {};

struct OrderWriteService::FieldChange {
    std::string entityType;
    std::function<Order(const Order&)> apply;
    std::function<void(OrderedJson&)> payloadKeys;
};

OrderWriteService::OrderWriteService(db::AppDatabase& database, EventBus* bus, const Clock& clock)
    : database_(&database), bus_(bus), clock_(&clock), statusEvents_(database, clock) {}

OrderWriteService::~OrderWriteService() = default;

QCoro::Task<OrderWriteResult> OrderWriteService::create(Order, std::string,
                                                        std::optional<std::string>,
                                                        std::optional<std::string>,
                                                        std::optional<std::string>) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchItems(std::string, std::string,
                                                            std::int64_t, std::vector<OrderItem>,
                                                            ItemsPatchOptions) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}

QCoro::Task<void> OrderWriteService::assertStockAvailable(std::vector<OrderItem>) {
    throw std::logic_error("todo");
    co_return;
}

QCoro::Task<OrderWriteResult> OrderWriteService::patchGuests(FieldPatchTarget, std::int64_t) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}
QCoro::Task<OrderWriteResult> OrderWriteService::patchLabel(FieldPatchTarget,
                                                            std::optional<std::string>) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}
QCoro::Task<OrderWriteResult> OrderWriteService::patchNotes(FieldPatchTarget,
                                                            std::optional<std::string>) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}
QCoro::Task<OrderWriteResult> OrderWriteService::patchCustomer(FieldPatchTarget, CustomerPatch) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}
QCoro::Task<OrderWriteResult> OrderWriteService::patchWaiter(FieldPatchTarget,
                                                             std::optional<std::string>) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}
QCoro::Task<OrderWriteResult> OrderWriteService::patchTable(FieldPatchTarget, TablePatch) {
    throw std::logic_error("todo");
    co_return OrderWriteResult{};
}

QCoro::Task<void> OrderWriteService::freeTableForTerminalOrder(std::string,
                                                               std::optional<std::string>) {
    throw std::logic_error("todo");
    co_return;
}
QCoro::Task<void> OrderWriteService::releaseReservationForTerminalOrder(
    std::string, std::optional<std::string>, std::optional<std::string>) {
    throw std::logic_error("todo");
    co_return;
}

void OrderWriteService::assertMayWriteTo(db::Db&, const Order&, const std::optional<std::string>&,
                                         bool) const {
    throw std::logic_error("todo");
}
void OrderWriteService::assertNotAggregator(const Order&) {
    throw std::logic_error("todo");
}
void OrderWriteService::assertNotFrozen(const Order&, const std::vector<OrderItem>*) {
    throw std::logic_error("todo");
}
void OrderWriteService::assertNotBelowPaid(db::Db&, const Order&, double) const {
    throw std::logic_error("todo");
}
double OrderWriteService::paidTotalFor(db::Db&, const std::string&) const {
    throw std::logic_error("todo");
}
void OrderWriteService::requireLockHolder(db::Db&, const std::string&, const std::string&) const {
    throw std::logic_error("todo");
}
void OrderWriteService::checkStock(db::Db&, const std::vector<OrderItem>&) const {
    throw std::logic_error("todo");
}

}  // namespace kelmor
