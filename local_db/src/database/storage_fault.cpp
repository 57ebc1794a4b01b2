/*
 * Rethrows a captured exception to learn its type and sorts SQLite's result codes into a full
 * disk, other trouble with the storage, or none.
 */
#include "local_db/src/database/storage_fault.h"

#include "local_db/src/sqlite/database_error.h"

#include <sqlite3.h>

namespace kelmor::db {

std::optional<std::string> storageFaultOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const SqliteError& e) {
        switch (e.code()) {
            case SQLITE_FULL: return std::string(kStorageFull);
            case SQLITE_IOERR:
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB:
            case SQLITE_CANTOPEN:
            case SQLITE_READONLY: return std::string(e.what());
            default: return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
}

// Compares text, so kStorageFull must stay different from any engine message that storageFaultOf
// passes on.
bool isStorageFull(const std::exception_ptr& error) {
    const std::optional<std::string> fault = storageFaultOf(error);
    return fault && *fault == kStorageFull;
}

}  // namespace kelmor::db
