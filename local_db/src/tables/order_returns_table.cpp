/*
 * Converts the returned lines of an order to and from the JSON text of one column; absent
 * optionals become missing keys, not nulls.
 */
#include "local_db/src/tables/order_returns_table.h"
#include "core/utils/json_parse.h"

#include <nlohmann/json.hpp>

namespace kelmor::db {

std::string encodeReturnLines(const std::vector<ReturnLine>& lines) {
    OrderedJson array = OrderedJson::array();
    for (const ReturnLine& line : lines) {
        OrderedJson object = {{"orderItemId", line.orderItemId}, {"quantity", line.quantity}};
        if (line.weight) object["weight"] = *line.weight;
        if (line.productId) object["productId"] = *line.productId;
        if (line.variantId) object["variantId"] = *line.variantId;
        array.push_back(std::move(object));
    }
    return array.dump();
}

std::vector<OrderedJson> decodeReturnLines(std::string_view linesJson) {
    const auto decoded = parseJsonOrDiscarded(linesJson);
    std::vector<OrderedJson> lines;
    // Unparsable text arrives here as a discarded value, which is no array either, so it too
    // yields an empty list. Elements are not checked for their fields.
    if (!decoded.is_array()) return lines;
    for (const auto& element : decoded) {
        if (element.is_object()) lines.push_back(element);
    }
    return lines;
}

}  // namespace kelmor::db
