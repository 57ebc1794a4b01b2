// Handing memory the process no longer uses back to the system. The allocators keep freed
// blocks for reuse, which is right while the server runs steadily, but after a burst that held
// hundreds of megabytes (terminals cut off with their unsent backlogs) the process would keep
// that much for the rest of its life.
#pragma once

namespace kelmor {

// Returns the free memory the allocator holds: tcmalloc's when the program runs on it, glibc's
// otherwise. Takes a few milliseconds; call it after a burst, not per request.
void releaseFreeMemory();

}  // namespace kelmor
