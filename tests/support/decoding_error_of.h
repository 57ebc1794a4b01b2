// The DecodingError a reader raises, so that a table of bad inputs can compare exact messages
// and paths; absent when the reader raised nothing (the caller's ASSERT then fails).
#pragma once

#include "core/utils/decoding_error.h"

#include <optional>
#include <utility>

namespace kelmor::test {

template <class Read> std::optional<DecodingError> decodingErrorOf(Read&& read) {
    try {
        std::forward<Read>(read)();
    } catch (const DecodingError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace kelmor::test
