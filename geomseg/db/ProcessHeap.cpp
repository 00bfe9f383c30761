#include "ProcessHeap.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

bool PrepareForBurst(size_t bytes) {
    constexpr size_t kHugePage = size_t(2) << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) bytes = std::min(bytes, static_cast<size_t>(pages) * pageSize / 2);
    // Below a few huge pages the faults saved do not pay for the calls.
    if (!ThreadCaching() || pageSize <= 0 || bytes < 8 * kHugePage) return false;
    // The thread-caching allocator serves blocks of 1 MiB from its page heap: first from the free
    // memory it holds (best fit), then by growing the heap. Taking the burst in such blocks and
    // advising each one covers both; advised neighbours make one mapping, in which every aligned
    // 2 MiB range can be a huge page. Freed, the blocks stay in the page heap, and the small
    // blocks of the burst are carved from them.
    // The free memory held (some of it perhaps given back to the system) is taken as well, so
    // that the burst, which uses it first, finds it advised.
    size_t unmapped = 0;
    MallocExtension_GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &unmapped);
    const size_t total = bytes + FreeBytes() + unmapped;
    constexpr size_t kChunk = size_t(1) << 20;
    std::vector<void*> chunks;
    chunks.reserve(total / kChunk + 1);
    bool advised = false;
    for (size_t taken = 0; taken < total; taken += kChunk) {
        void* chunk = std::malloc(kChunk);
        if (!chunk) break;
        chunks.push_back(chunk);
        const uintptr_t begin = reinterpret_cast<uintptr_t>(chunk) & ~(static_cast<uintptr_t>(pageSize) - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(chunk) + kChunk;
        advised = ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0 || advised;
    }
    for (void* chunk : chunks) std::free(chunk);
    return advised;
}

}  // namespace ProcessHeap
