// Failures of the database that say something of the storage itself rather than of the work
// that met them: a full disk, an I/O error, a damaged file. The faces answer a full disk with
// its own status; the health of the database follows the rest.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kelmor::db {

inline constexpr const char* kStorageFull = "storage full";

// What the failure says of the storage, when no retry of the same request mends it:
// kStorageFull for a disk (or quota) without room; the engine's message for an I/O error, a
// damaged file, a file that is no database, or one that cannot be opened or written. None for
// any other failure (a constraint, a closed database, a refusal).
std::optional<std::string> storageFaultOf(const std::exception_ptr& error);
// The disk (or the file's quota) had no room for a write.
bool isStorageFull(const std::exception_ptr& error);

}  // namespace kelmor::db
