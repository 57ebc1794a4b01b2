// The database's reader runs reads of many milliseconds (the kitchen board: hundreds of orders
// read, decoded and encoded) beside the event loop and the writer, whose work comes in short
// pieces and is waited for. A thread that wakes up on a processor where another one is busy
// waits until the busy one's turn is over, and the system gives turns of milliseconds: a
// write's answer waited for a board. So the reader gives its processor to whoever waits for it
// every tenth of a millisecond of its work; with nobody waiting that costs one system call.
#pragma once

struct sqlite3;

namespace kelmor::db {

// Yields the processor when the calling thread has run for 100 µs since it last did so here.
void shareProcessor();

// Makes the connection's long statements call shareProcessor() as they go.
void shareProcessorWhileStepping(sqlite3* connection);

}  // namespace kelmor::db
