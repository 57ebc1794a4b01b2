// Ids placed in cloud paths: the endpoints and the outbox's writes build their paths with it, so
// that an id always stays one segment whatever characters it holds.
#pragma once

#include <string>
#include <string_view>

namespace kelmor {

// The id as one path segment: every byte outside the unreserved set percent-encoded, so that
// an id can neither leave its segment ("/") nor start a query ("?", "#"). Throws
// std::invalid_argument for "", "." and "..", which no encoding keeps in place.
std::string pathSegment(std::string_view id);

}  // namespace kelmor
