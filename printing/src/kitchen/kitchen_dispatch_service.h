// Decides what of an order still has to reach the kitchen and where it goes: each line's amount
// not yet sent is routed through the items groups bound to its product and becomes one
// kitchen-ticket job per printer of the group. Pure: it reads and writes nothing.
#pragma once

#include "core/models/order.h"
#include "core/utils/date_time.h"
#include "printing/src/model/print_job.h"
#include "printing/src/model/printer_group.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelmor {

// A fired amount taken back that the kitchen must hear about.
struct CancelledKitchenItem {
    std::string productId;  // routed like an order line of that product
    std::string productName;
    std::int64_t quantity = 0;     // pieces taken back (1 for a weighed line)
    std::optional<double> weight;  // kilograms taken back
    std::optional<std::string> variantName;
    std::optional<std::string> note;
    std::optional<std::string> reason;
    bool operator==(const CancelledKitchenItem&) const = default;
};

struct KitchenDispatchInput {
    // product id -> the ids of the groups bound to it, in the order they are routed
    std::map<std::string, std::vector<std::string>, std::less<>> bindings;
    std::vector<PrinterGroup> groups;  // all stored groups; receipt groups are ignored
    // Products that a kitchen display group shows: a line of one reaches the kitchen on the
    // display even when no printer takes it.
    std::set<std::string, std::less<>> displayBound;
    std::function<std::string()> nextJobId;  // called once per job
    DateTime firedAt;
    Order order;
    std::optional<std::string> orderNumber;
    std::string orderType;                            // the type's member name
    std::string orderTypeLabel;                       // the text printed for the type
    std::vector<CancelledKitchenItem> cancellations;  // pending, oldest first
    std::optional<std::string> placeName;
    std::optional<std::string> requestedBy;
    std::optional<std::string> waiterName;
    std::optional<std::string> message;  // fire tickets only
    // Cancellation tickets only: what they say when the whole order was cancelled.
    std::optional<std::string> cancellationMessage;
};

struct KitchenDispatchResult {
    std::vector<PrintJob> jobs;  // fire tickets first, then cancellation tickets
    Order order;                 // stamped; the input order when nothing was stamped
    // Product ids of lines with a new amount that neither a printer group nor a display takes,
    // once per line.
    std::vector<std::string> unbound;
    // Line id -> the signed amount sent (positive) or taken back (negative), in line order;
    // pieces for counted lines, kilograms for weighed ones. Only lines that reached a printer
    // group or a display.
    std::vector<std::pair<std::string, double>> fired;

    std::vector<std::string> firedItemIds() const;
};

class KitchenDispatchService {
public:
    KitchenDispatchResult buildDispatch(const KitchenDispatchInput& input) const;

    // The line after a fire that sent `amount` of it (its sign is what matters); no amount
    // leaves the line as it is.
    static OrderItem applyFireStamp(const OrderItem& item, std::optional<double> amount,
                                    const DateTime& at);

    // "<place> · <label>", either alone when the other is empty or absent.
    static std::optional<std::string> placeText(const std::optional<std::string>& placeName,
                                                const std::optional<std::string>& label);
};

}  // namespace kelmor
