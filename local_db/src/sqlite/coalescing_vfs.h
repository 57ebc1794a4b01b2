// A VFS over the platform's own that gathers the writes SQLite makes to a write-ahead log and
// hands them to the system in one call per commit.
//
// SQLite writes each page of a commit to the log as two calls (the frame's header, then the
// page), so a commit touching fifteen pages costs thirty system calls; on a virtual machine
// each of them costs as much as the work of the order it writes. The pages of one commit are
// written one after the other, so they are kept in memory until the commit's last frame (the
// one whose header names the database's size) has arrived, and written then, before SQLite
// publishes the commit to other connections. Anything else done with the log (a read, a sync,
// a size, a lock, a write elsewhere, closing it) first writes what is kept, so the file always
// reads as SQLite wrote it. A process killed while pages are kept loses only a commit that
// nobody was told of, as it would have without the gathering.
#pragma once

namespace kelmor::db {

// The name to open a connection with (sqlite3_open_v2's last argument); registered on first use.
const char* coalescingVfsName();

}  // namespace kelmor::db
