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
// Gives back what exceeds `keep` bytes of it, so that a long run of jobs that each free what
// they made holds no more free memory than the next one is likely to take again at once.
void TrimFree(size_t keep);

// Readies the allocator for a burst of about `bytes` of new blocks that stay in use (a layout
// being read), so that their first touch costs one fault per 2 MiB instead of one per 4 KiB page
// (a fresh process reading a large layout spent most of its time in those faults): the memory the
// heap must grow by is taken from the system in large blocks advised for transparent huge pages,
// and free memory the allocator gave back to the system, which the burst uses first, is advised
// too. Nothing is touched. Free memory still resident costs no faults: when it covers half the
// burst or more, nothing is done (growing or taking it would only make the burst fault in memory
// it need not). At most half the physical memory is asked for. False when nothing was prepared
// (also for a small burst, or an allocator that gives such blocks straight back to the system:
// glibc's).
bool PrepareForBurst(size_t bytes);

}  // namespace ProcessHeap
