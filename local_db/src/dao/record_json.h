// The raw_json column: a record stored as its JSON text beside the columns that queries need.
// Brings in the full nlohmann header: include it from data-access .cpp files only.
#pragma once

#include "core/utils/decoding_error.h"
#include "core/utils/json_fwd.h"
#include "core/utils/json_parse.h"
#include "core/utils/json_text.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kelmor::db {

// The text a record is stored as (compact, key order kept).
template <class R> std::string encodeRecord(const R& record) {
    return encodeJson(record.toJson());
}

// The record a raw_json text holds. Text that is not JSON fails with a DecodingError as well,
// so that callers have one error kind for a stored record they cannot read.
template <class R> R decodeRecord(std::string_view text) {
    OrderedJson json = parseJsonOrDiscarded(text);
    if (json.is_discarded()) throw DecodingError("The stored JSON text is malformed");
    return R::fromJson(json);
}

}  // namespace kelmor::db
