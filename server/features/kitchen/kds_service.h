// What the kitchen display monitors do besides reading the board (KdsBoard): item kitchen
// statuses written into the stored order, order status moves (bump, recall) asked of the order
// write service in the server's own name, acknowledgements of stops and cancellations, and the
// group list and product cards they show. The answers are the kitchen display's wire forms
// (kds_wire.h). The steps every write follows: server/features/write_path.h.
#pragma once

#include "core/enums/order_status.h"
#include "core/utils/date_time.h"
#include "core/utils/json_fwd.h"
#include "server/features/kitchen/kds_wire.h"

#include <QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelmor {

class EventBus;
class OrderWriteService;
namespace db {
class AppDatabase;
}

// A stored kitchen cancellation the monitor acknowledged.
struct AcknowledgedCancellation {
    std::string id;
    std::string orderId;
    DateTime acknowledgedAt;
};

class KdsService {
public:
    // `deviceId` is the server's own id, the author of the kitchen's status moves. The write
    // service must outlive this one.
    KdsService(std::string deviceId, std::shared_ptr<db::AppDatabase> database,
               std::shared_ptr<EventBus> bus, std::shared_ptr<OrderWriteService> orders);

    // The active groups in display order, as the monitor lists them.
    QCoro::Task<OrderedJson> groups();
    // A product's card: its names, image, groups and recipe. Refusals: RecordNotFound.
    QCoro::Task<OrderedJson> productCard(std::string productId);

    // The kitchen status ("PENDING", "COOKING", "READY") of one line, for all its fired units
    // or `units` of them; the order follows into ready or back into preparation. Refusals:
    // RecordNotFound (the order, the item), and those of the status change.
    QCoro::Task<OrderedJson> itemStatus(std::string orderId, std::string itemId, std::string status,
                                        std::optional<std::int64_t> units,
                                        std::optional<std::string> idempotencyKey);
    // Moves the order to its next status; a "ready" readies this monitor's lines first.
    // Refusals: RecordNotFound, RequestInvalid (no next status), those of the status change.
    QCoro::Task<OrderedJson> bump(std::string orderId, kds::GroupSet selected,
                                  std::optional<std::string> idempotencyKey);
    // Moves the order back (to `target` when given, a recall target name in any letter case).
    // Refusals: RecordNotFound, RequestInvalid, those of the status change.
    QCoro::Task<OrderedJson> recall(std::string orderId, kds::GroupSet selected,
                                    std::optional<std::string> target,
                                    std::optional<std::string> idempotencyKey);

    // Refusals: RecordNotFound (the order), RequestInvalid (no device).
    QCoro::Task<DateTime> acknowledgeStop(std::string orderId, std::optional<std::string> deviceId);
    // Refusals: RecordNotFound.
    QCoro::Task<AcknowledgedCancellation> acknowledgeCancellation(std::string cancellationId);

private:
    struct OrderRead;
    struct ResolvedTarget;
    QCoro::Task<OrderRead> readOrder(std::string orderId);
    QCoro::Task<ResolvedTarget> resolveReadyTarget(std::string orderId, OrderStatus wanted,
                                                   kds::ProductGroups groups,
                                                   kds::GroupSet selected);
    QCoro::Task<std::int64_t> applyResolvedStatus(std::string orderId, ResolvedTarget resolved,
                                                  bool recall,
                                                  std::optional<std::string> idempotencyKey);
    QCoro::Task<OrderedJson> actionAnswer(OrderRead before, kds::GroupSet selected,
                                          std::int64_t version);

    std::string deviceId_;
    std::shared_ptr<db::AppDatabase> database_;
    std::shared_ptr<EventBus> bus_;
    std::shared_ptr<OrderWriteService> orders_;
};

// The recall target named by the text, ignoring case but not blanks. Refusals: RequestInvalid
// with recallTargetRefusal().
OrderStatus parseRecallTarget(const std::string& text);
// "targetStatus faqat quyidagilardan biri: " and the recall targets.
std::string recallTargetRefusal();

}  // namespace kelmor
