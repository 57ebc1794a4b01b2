/*
 * Reads an optional whole number from a JSON body, taking integers exactly and cutting reals
 * toward zero.
 */
#include "server/rest/routes/body_integers.h"

#include "server/core/api_exception.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

namespace kelmor {

std::optional<std::int64_t> bodyTruncatedInteger(const OrderedJson& body, std::string_view key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    const auto refusal = [key] {
        return ApiException::badRequest(std::string(key) + " must be a number");
    };
    if (it->is_number_integer()) {
        // An unsigned value above INT64_MAX would turn negative in the signed conversion below.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) throw refusal();
        return it->get<std::int64_t>();
    }
    if (!it->is_number_float()) throw refusal();
    // Cut before the range check: 3.7 gives 3 and -3.7 gives -3.
    const double value = std::trunc(it->get<double>());
    // Converting a real outside the integer range is undefined, so such a value is refused.
    if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) throw refusal();
    return static_cast<std::int64_t>(value);
}

}  // namespace kelmor
