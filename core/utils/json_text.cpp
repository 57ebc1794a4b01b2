/*
 * Turns JSON values into compact text and refuses what JSON cannot hold. encodeJson searches the
 * whole value for non-finite numbers before it dumps anything, and the error for such a number
 * takes its wording from formatAmount, which can also spell NaN and infinities.
 */
#include "core/utils/json_text.h"

#include "core/utils/encoding_error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <vector>

namespace kelmor {

namespace {

// Walks without recursion: payloads carried through the server may nest deeply.
void checkNumbersFinite(const OrderedJson& root) {
    std::vector<const OrderedJson*> pending{&root};
    while (!pending.empty()) {
        const OrderedJson* v = pending.back();
        pending.pop_back();
        if (v->is_number_float()) {
            if (!std::isfinite(v->get<double>())) {
                throw EncodingError("The number " + formatAmount(v->get<double>()) +
                                    " has no JSON form");
            }
        } else if (v->is_structured()) {
            // Iterating an object yields its member values, so objects and arrays share this loop.
            for (const auto& element : *v)
                pending.push_back(&element);
        }
    }
}

}  // namespace

OrderedJson objectWithRoomFor(std::size_t members) {
    OrderedJson object = OrderedJson::object();
    object.get_ref<OrderedJson::object_t&>().reserve(members);
    return object;
}

std::string encodeJson(const OrderedJson& value) {
    checkNumbersFinite(value);
    try {
        // The strict handler throws on malformed UTF-8 instead of replacing or dropping bytes; the
        // catch below makes both refusals an EncodingError.
        return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::type_error& e) {
        throw EncodingError(std::string("Text that is not UTF-8 has no JSON form: ") + e.what());
    }
}

std::string formatAmount(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return OrderedJson(value).dump();
}

}  // namespace kelmor
