// New record ids: random (version 4) UUIDs in their 36-character text form, without braces.
#pragma once

#include <string>

namespace kelmor {

std::string newUuid();

}  // namespace kelmor
