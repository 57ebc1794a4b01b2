/*
 * Collects the payload's usable captions once in fromPayload, so that each later read is a map
 * lookup with a fallback.
 */
#include "printing/src/template/receipt_labels.h"

#include "core/utils/text.h"

#include <nlohmann/json.hpp>

namespace kelmor {

ReceiptLabels ReceiptLabels::fromPayload(const OrderedJson& payload) {
    ReceiptLabels labels;
    if (!payload.is_object()) return labels;
    const auto given = payload.find("labels");
    if (given == payload.end() || !given->is_object()) return labels;
    for (const auto& [key, value] : given->items()) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        // Blank captions are dropped here because read returns any stored text, and a blank one
        // would hide the default.
        if (trimWhitespace(text).empty()) continue;
        labels.overrides_.insert_or_assign(key, text);
    }
    return labels;
}

std::string ReceiptLabels::read(std::string_view key, std::string_view fallback) const {
    const auto it = overrides_.find(key);
    return it != overrides_.end() ? it->second : std::string(fallback);
}

}  // namespace kelmor
