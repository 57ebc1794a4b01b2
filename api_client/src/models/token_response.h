// The cloud's answer to a sign-in or a token refresh.
#pragma once

#include "core/utils/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelmor {

struct TokenResponse {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresIn = 0;  // lifetime of the access token in seconds

    // Throws DecodingError when a key is missing, null or of another JSON kind; a fraction of
    // "expiresIn" is cut off.
    static TokenResponse fromJson(const OrderedJson& json);
    OrderedJson toJson() const;
    // "TokenResponse(expiresIn: ...)": the tokens never reach a text form.
    std::string toString() const;
    std::size_t hashCode() const;
    bool operator==(const TokenResponse& other) const;
};

void to_json(OrderedJson& json, const TokenResponse& value);
void from_json(const OrderedJson& json, TokenResponse& value);

}  // namespace kelmor

template <> struct std::hash<kelmor::TokenResponse> {
    std::size_t operator()(const kelmor::TokenResponse& v) const { return v.hashCode(); }
};
