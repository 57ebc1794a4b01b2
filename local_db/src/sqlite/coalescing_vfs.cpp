#include "local_db/src/sqlite/coalescing_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace kelmor::db {

namespace {

constexpr char kName[] = "kelmor-coalescing";
// The log's layout: a 32-byte header, then frames of a 24-byte header and one page each. A
// frame header's second word is the database's size after the commit it ends, 0 elsewhere.
constexpr int kLogHeaderSize = 32;
constexpr int kFrameHeaderSize = 24;
// A transaction larger than this (an import, a wipe) is written in pieces of this size.
constexpr std::size_t kMaxKept = std::size_t{1} << 20;
// The platform's write takes at most 128 KiB less one byte at a time (it expects pages).
constexpr std::size_t kMaxWrite = std::size_t{1} << 16;

sqlite3_vfs gVfs{};

sqlite3_vfs* base() {
    return static_cast<sqlite3_vfs*>(gVfs.pAppData);
}

// The pages written to the log since the last write to the system, contiguous from `start`.
struct Kept {
    std::string bytes;
    sqlite3_int64 start = 0;
    bool commitFrame = false;  // the last frame header written ends a commit
};

struct LogFile {
    sqlite3_file file;   // first: SQLite sees this
    sqlite3_file* real;  // the platform's file, in the same allocation after this struct
    Kept* kept;
};

constexpr std::size_t kRealOffset = (sizeof(LogFile) + 15) / 16 * 16;

LogFile* asLog(sqlite3_file* f) {
    return reinterpret_cast<LogFile*>(f);
}

int writeKept(LogFile* log) {
    Kept& kept = *log->kept;
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < kept.bytes.size() && rc == SQLITE_OK;) {
        const std::size_t piece = std::min(kMaxWrite, kept.bytes.size() - done);
        rc = log->real->pMethods->xWrite(log->real, kept.bytes.data() + done,
                                         static_cast<int>(piece),
                                         kept.start + static_cast<sqlite3_int64>(done));
        done += piece;
    }
    // After a failed write what the file holds is unknown either way; SQLite ends the
    // transaction on the error, as it would have had the write not been gathered.
    kept.bytes.clear();
    return rc;
}

int logClose(sqlite3_file* f) {
    LogFile* log = asLog(f);
    const int written = writeKept(log);
    const int rc = log->real->pMethods->xClose(log->real);
    delete log->kept;
    log->kept = nullptr;
    return written != SQLITE_OK ? written : rc;
}

int logWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    LogFile* log = asLog(f);
    Kept& kept = *log->kept;
    if (!kept.bytes.empty() &&
        offset != kept.start + static_cast<sqlite3_int64>(kept.bytes.size())) {
        if (const int rc = writeKept(log); rc != SQLITE_OK) return rc;
    }
    if (kept.bytes.empty()) {
        kept.start = offset;
        if (kept.bytes.capacity() == 0) kept.bytes.reserve(256 * 1024);
    }
    kept.bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
    bool endsCommit = false;
    if (amount == kFrameHeaderSize && offset >= kLogHeaderSize) {
        const auto* b = static_cast<const unsigned char*>(data);
        kept.commitFrame = (b[4] | b[5] | b[6] | b[7]) != 0;
    } else if (kept.commitFrame) {
        // The page of the commit's last frame: SQLite publishes the commit right after it.
        kept.commitFrame = false;
        endsCommit = true;
    }
    if (endsCommit || kept.bytes.size() >= kMaxKept) return writeKept(log);
    return SQLITE_OK;
}

// The platform's method, called on the platform's file; with `writeFirst`, only once what is
// kept has been written, so that the call sees the log as SQLite wrote it.
template <auto Method, bool writeFirst> struct Forward;
template <class... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...),
          bool writeFirst>
struct Forward<Method, writeFirst> {
    static int call(sqlite3_file* f, Args... args) {
        LogFile* log = asLog(f);
        if constexpr (writeFirst) {
            if (const int rc = writeKept(log); rc != SQLITE_OK) return rc;
        }
        return (log->real->pMethods->*Method)(log->real, args...);
    }
};

// Version 1: SQLite maps and shares memory only for the database file, never for its log.
const sqlite3_io_methods kLogMethods = {
    1,
    logClose,
    Forward<&sqlite3_io_methods::xRead, true>::call,
    logWrite,
    Forward<&sqlite3_io_methods::xTruncate, true>::call,
    Forward<&sqlite3_io_methods::xSync, true>::call,
    Forward<&sqlite3_io_methods::xFileSize, true>::call,
    Forward<&sqlite3_io_methods::xLock, true>::call,
    Forward<&sqlite3_io_methods::xUnlock, true>::call,
    Forward<&sqlite3_io_methods::xCheckReservedLock, false>::call,
    Forward<&sqlite3_io_methods::xFileControl, true>::call,
    Forward<&sqlite3_io_methods::xSectorSize, false>::call,
    Forward<&sqlite3_io_methods::xDeviceCharacteristics, false>::call,
};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    sqlite3_vfs* platform = base();
    // Only the log is gathered; every other file is the platform's own, unwrapped.
    if ((flags & SQLITE_OPEN_WAL) == 0) return platform->xOpen(platform, name, f, flags, outFlags);
    LogFile* log = asLog(f);
    log->file.pMethods = nullptr;
    log->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
    log->kept = nullptr;
    const int rc = platform->xOpen(platform, name, log->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        // SQLite closes a file whose methods are set even when opening failed.
        if (log->real->pMethods) log->real->pMethods->xClose(log->real);
        return rc;
    }
    log->kept = new (std::nothrow) Kept;
    if (!log->kept) {
        log->real->pMethods->xClose(log->real);
        return SQLITE_NOMEM;
    }
    log->file.pMethods = &kLogMethods;
    return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return base()->xDelete(base(), name, syncDir);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return base()->xAccess(base(), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base()->xFullPathname(base(), name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) {
    return base()->xDlOpen(base(), name);
}
void vfsDlError(sqlite3_vfs*, int size, char* out) {
    base()->xDlError(base(), size, out);
}
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return base()->xDlSym(base(), handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) {
    base()->xDlClose(base(), handle);
}
int vfsRandomness(sqlite3_vfs*, int size, char* out) {
    return base()->xRandomness(base(), size, out);
}
int vfsSleep(sqlite3_vfs*, int micros) {
    return base()->xSleep(base(), micros);
}
int vfsCurrentTime(sqlite3_vfs*, double* out) {
    return base()->xCurrentTime(base(), out);
}
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
    return base()->xGetLastError(base(), size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return base()->xCurrentTimeInt64(base(), out);
}
int vfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return base()->xSetSystemCall(base(), name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs*, const char* name) {
    return base()->xGetSystemCall(base(), name);
}
const char* vfsNextSystemCall(sqlite3_vfs*, const char* name) {
    return base()->xNextSystemCall(base(), name);
}

void registerVfs() {
    // SQLite counts its memory under one lock shared by every connection of the process; the
    // writer, the reader and the checkpoint thread then queue on it at every allocation, and
    // nothing here reads the counts. Refused (and harmless) once SQLite is initialised.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
    sqlite3_vfs* platform = sqlite3_vfs_find(nullptr);
    if (!platform || platform->iVersion < 3) return;  // opened without the layer, as before
    gVfs.iVersion = 3;
    gVfs.szOsFile = static_cast<int>(kRealOffset) + platform->szOsFile;
    gVfs.mxPathname = platform->mxPathname;
    gVfs.zName = kName;
    gVfs.pAppData = platform;
    gVfs.xOpen = vfsOpen;
    gVfs.xDelete = vfsDelete;
    gVfs.xAccess = vfsAccess;
    gVfs.xFullPathname = vfsFullPathname;
    gVfs.xDlOpen = vfsDlOpen;
    gVfs.xDlError = vfsDlError;
    gVfs.xDlSym = vfsDlSym;
    gVfs.xDlClose = vfsDlClose;
    gVfs.xRandomness = vfsRandomness;
    gVfs.xSleep = vfsSleep;
    gVfs.xCurrentTime = vfsCurrentTime;
    gVfs.xGetLastError = vfsGetLastError;
    gVfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    gVfs.xSetSystemCall = vfsSetSystemCall;
    gVfs.xGetSystemCall = vfsGetSystemCall;
    gVfs.xNextSystemCall = vfsNextSystemCall;
    sqlite3_vfs_register(&gVfs, 0);
}

}  // namespace

const char* coalescingVfsName() {
    static std::once_flag once;
    std::call_once(once, registerVfs);
    return sqlite3_vfs_find(kName) ? kName : nullptr;
}

}  // namespace kelmor::db
