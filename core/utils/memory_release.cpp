#include "core/utils/memory_release.h"

#include <dlfcn.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelmor {

void releaseFreeMemory() {
    // The program links tcmalloc where it is installed; looked up by name, so that a build
    // without it (the sanitizer builds, a machine without the library) needs nothing.
    using Release = void (*)();
    static const auto tcmallocRelease =
        reinterpret_cast<Release>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
    if (tcmallocRelease) {
        tcmallocRelease();
        return;
    }
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace kelmor
