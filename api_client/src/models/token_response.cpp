/*
 * Lists the token answer's keys in one table that drives the record functions, with all three
 * required.
 */
#include "api_client/src/models/token_response.h"

#include "core/models/record.h"

namespace kelmor {

template <> struct RecordSchema<TokenResponse> {
    using R = TokenResponse;
    static constexpr std::string_view name = "TokenResponse";
    // The hiddenInText wrapper keeps a field out of toString; a new secret member needs it too.
    static constexpr auto fields = std::tuple{
        record::hiddenInText(record::required("accessToken", &R::accessToken)),
        record::hiddenInText(record::required("refreshToken", &R::refreshToken)),
        record::required("expiresIn", &R::expiresIn),
    };
};

KELMOR_RECORD_FUNCTIONS(TokenResponse)

}  // namespace kelmor
