#pragma once
// The process's allocator as the segmentation library sees it. Programs that contain the library
// link the thread-caching allocator of Debian's libtcmalloc-minimal4: the conversion's workers
// allocate and free millions of small blocks (clipper edges and output points, piece and extra
// texts) and hand many of them to other threads to free, which glibc's arenas serve under a lock
// (at 10^5 dense shapes on 8 cores the whole conversion ran ~17 % faster on the thread-caching
// allocator). When another allocator serves malloc (one placed in front with LD_PRELOAD), the calls
// here fall back to glibc's.

#include <cstddef>

namespace ProcessHeap {

// "tcmalloc" when the thread-caching allocator serves malloc, else "other" (glibc's, unless the
// program was started with another one in front).
const char* Name();
// Whether the allocator keeps freed memory per thread (glibc's arenas), where other threads may
// not take it, rather than in one pool that every thread takes from (the thread-caching one).
bool PerThreadHeaps();
// Free memory the allocator holds and has not given back to the system, in bytes.
size_t FreeBytes();
// Gives that memory back to the system (its pages are faulted in again when used).
void ReleaseFree();

}  // namespace ProcessHeap
