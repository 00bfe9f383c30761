#include "ProcessHeap.h"

#include <dlfcn.h>
#include <malloc.h>

// The thread-caching allocator's C interface, present only when it is loaded.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
void* tc_malloc(size_t size) __attribute__((weak));
}

namespace {

// Whether malloc itself is the thread-caching one: the library being loaded is not enough, as
// an allocator placed in front of it (LD_PRELOAD) serves malloc instead.
bool ThreadCaching() {
    static const bool caching = [] {
        if (!tc_malloc || !MallocExtension_GetNumericProperty) return false;
        return dlsym(RTLD_DEFAULT, "malloc") == reinterpret_cast<void*>(&tc_malloc);
    }();
    return caching;
}

}  // namespace

namespace ProcessHeap {

const char* Name() { return ThreadCaching() ? "tcmalloc" : "other"; }

bool PerThreadHeaps() { return !ThreadCaching(); }

size_t FreeBytes() {
    if (ThreadCaching()) {
        size_t bytes = 0;
        return MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes) ? bytes : 0;
    }
    return mallinfo2().fordblks;
}

void ReleaseFree() {
    if (ThreadCaching()) MallocExtension_ReleaseFreeMemory();
    else malloc_trim(0);
}

}  // namespace ProcessHeap
