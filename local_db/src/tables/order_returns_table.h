// The returns (refunds) recorded against completed orders: the returned lines as JSON, the
// refund split into cash and card, and whether the goods go back to stock.
#pragma once

#include "core/utils/json_fwd.h"
#include "local_db/src/tables/table.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::db {

// idempotency_key is not unique in the schema: the writer looks the key (and the id) up before
// it inserts. cash_refund of the non-deleted returns of a session counts towards its expected
// cash.
#define KELMOR_ORDER_RETURNS_COLUMNS(COL)                                                          \
    COL(id, Text, Key)                                                                             \
    COL(orderId, Text, Required)                                                                   \
    COL(reason, Text, Nullable)                                                                    \
    COL(returnedBy, Text, Nullable)                                                                \
    COL(restock, Bool, Default, true)                                                              \
    COL(linesJson, Text, Required)                                                                 \
    COL(refundAmount, Real, Default, 0.0)                                                          \
    COL(cashRefund, Real, Default, 0.0)                                                            \
    COL(cardRefund, Real, Default, 0.0)                                                            \
    COL(cashierSessionId, Text, Nullable)                                                          \
    COL(deviceId, Text, Nullable)                                                                  \
    COL(idempotencyKey, Text, Required)                                                            \
    COL(cloudLsn, Integer, Nullable)                                                               \
    COL(createdAt, DateTime, Required)                                                             \
    COL(syncedAt, DateTime, Nullable)                                                              \
    COL(deleted, Bool, Default, false)

KELMOR_TABLE(OrderReturnsTable, "order_returns", OrderReturnRow, OrderReturnsCompanion,
             KELMOR_ORDER_RETURNS_COLUMNS)

// One returned line as lines_json holds it.
struct ReturnLine {
    std::string orderItemId;
    double quantity = 0.0;
    std::optional<double> weight{};  // weighed lines only
    std::optional<std::string> productId{};
    std::optional<std::string> variantId{};
    bool operator==(const ReturnLine&) const = default;
};

// The lines_json text: an array of objects with "orderItemId" and "quantity", then "weight",
// "productId" and "variantId" only when known; quantity and weight always as real numbers (1.0).
std::string encodeReturnLines(const std::vector<ReturnLine>& lines);

// The lines a lines_json text holds: the elements of an array that are objects, in order. Any
// other text (another JSON value, or no JSON at all) holds no lines.
std::vector<OrderedJson> decodeReturnLines(std::string_view linesJson);

}  // namespace kelmor::db
