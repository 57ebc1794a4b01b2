// simdjson's on-demand parser for stored JSON text, for the readers that pull a few figures out
// of many rows. The parser reads a little past the text's end, so each text is copied into a
// buffer with room for that; the buffer and the parser are kept from one row to the next.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

namespace kelmor::db {

class PaddedJsonParser {
public:
    // The document is valid until the next call.
    simdjson::ondemand::document parse(std::string_view json) {
        buffer_.assign(json);
        buffer_.reserve(json.size() + simdjson::SIMDJSON_PADDING);
        return parser_.iterate(
            simdjson::padded_string_view(buffer_.data(), buffer_.size(), buffer_.capacity()));
    }

private:
    simdjson::ondemand::parser parser_;
    std::string buffer_;
};

}  // namespace kelmor::db
