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
void MallocExtension_ReleaseToSystem(size_t bytes) __attribute__((weak));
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

void TrimFree(size_t keep) {
    const size_t free = FreeBytes();
    if (free <= keep) return;
    if (ThreadCaching()) {
        if (MallocExtension_ReleaseToSystem) MallocExtension_ReleaseToSystem(free - keep);
    } else {
        malloc_trim(keep);
    }
}

bool PrepareForBurst(size_t bytes) {
    constexpr size_t kHugePage = size_t(2) << 20;
    // Below a few huge pages the faults saved do not pay for the calls.
    constexpr size_t kLeast = 8 * kHugePage;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (!ThreadCaching() || pages <= 0 || pageSize <= 0) return false;
    bytes = std::min(bytes, static_cast<size_t>(pages) * pageSize / 2);
    if (bytes < kLeast) return false;
    // The thread-caching allocator serves a large block from its page heap: from the free memory
    // it holds first (best fit), then by growing the heap; the burst's small blocks are carved
    // from the same memory in the same order. Free memory still resident costs no fault; memory
    // given back to the system is faulted in again page by page.
    const size_t resident = FreeBytes();
    if (resident >= bytes / 2) return false;
    size_t unmapped = 0;
    MallocExtension_GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &unmapped);
    const size_t held = resident + unmapped;
    size_t chunk = 0;
    size_t total = 0;
    if (unmapped >= kLeast) {
        // Everything held is taken in blocks of 1 MiB (the smallest the page heap serves from its
        // largest spans), so that the memory given back is advised wherever it lies.
        chunk = size_t(1) << 20;
        total = std::max(bytes, held);
    } else if (bytes >= held + kLeast) {
        // Blocks larger than all the free memory held are new memory: the heap grows by them,
        // and the resident memory is not taken. The allocator writes a line on its error output
        // for every block of 1 GiB or more, so a larger burst takes several, of one size and
        // adding up to the burst: memory readied and not used stays free in one piece, which the
        // allocator prefers to the larger piece the burst leaves when it is freed (a later burst
        // would fault it in instead of reusing resident memory).
        constexpr size_t kLargestBlock = size_t(512) << 20;
        const size_t count = (bytes + kLargestBlock - 1) / kLargestBlock;
        chunk = std::max((bytes + count - 1) / count, held + kLeast);
        total = chunk * count;
    } else {
        return false;
    }
    std::vector<void*> blocks;
    blocks.reserve(total / chunk + 1);
    bool advised = false;
    for (size_t taken = 0; taken < total; taken += chunk) {
        void* block = std::malloc(chunk);
        if (!block) break;
        blocks.push_back(block);
        // Advised neighbours make one mapping, in which every aligned 2 MiB range can be a huge
        // page.
        const uintptr_t begin = reinterpret_cast<uintptr_t>(block) & ~(static_cast<uintptr_t>(pageSize) - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(block) + chunk;
        advised = ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0 || advised;
    }
    for (void* block : blocks) std::free(block);
    return advised;
}

}  // namespace ProcessHeap
