// Reading JSON text that came from outside this process: a terminal's body or frame, an answer
// of the cloud or of a fiscal module, a record read back from the database. Every such text goes
// through here, so that one rule holds everywhere: text nested deeper than kMaxJsonNesting is
// refused before it is parsed. The parser keeps its own stack on the heap, but copying,
// comparing or writing a value back out recurses once per level, and a body of a few hundred
// kilobytes of brackets would end the process there.
#pragma once

#include "core/utils/decoding_error.h"
#include "core/utils/json_fwd.h"

#include <string_view>

namespace kelmor {

// No record, payload or answer of the system nests anywhere near this deep.
inline constexpr int kMaxJsonNesting = 64;

// Text that cannot be read as JSON. what() is the reason: "nesting too deep" or the parser's
// own message (a number out of range, such as 1e400, included).
class JsonSyntaxError : public DecodingError {
public:
    using DecodingError::DecodingError;
};

// Whether objects and arrays open inside each other more than `maxDepth` times anywhere in the
// text (brackets inside strings do not count). Only looks at the brackets: the text need not be
// valid JSON.
bool nestedDeeperThan(std::string_view text, int maxDepth = kMaxJsonNesting);

// The JSON value of the text; JsonSyntaxError otherwise.
OrderedJson parseJson(std::string_view text);

// The same without an exception: a discarded value (is_discarded()) for text that is not JSON
// or nests too deep.
OrderedJson parseJsonOrDiscarded(std::string_view text);

}  // namespace kelmor
