// Thread contracts written as code and checked in debug builds: a service that keeps in-memory
// tables runs on the event loop's thread only, and the database worker never runs there.
// Release builds check nothing.
#pragma once

namespace kelmor {

#ifdef QT_NO_DEBUG
inline void assertOnEventLoop() {}
inline void assertOnWorker() {}
#else
// On the thread of the application's event loop (any thread while there is no application).
void assertOnEventLoop();
// On any thread but the event loop's (any thread while there is no application).
void assertOnWorker();
#endif

}  // namespace kelmor
