#include "SqlitePageHeap.h"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr size_t kBlock = size_t(2) << 20;
// Address space only: nothing of it is committed until a block is used. Past its end the
// allocations go to malloc.
constexpr size_t kReserve = size_t(128) << 30;
// The sizes taken: a page of a power-of-two size from 4 KB to 64 KB with SQLite's header to it
// (a 16 KB page takes 16648 bytes in all), in slots that grow in steps of 64 bytes. Other sizes
// are rare and go to malloc, so that no block is held for a few odd allocations.
constexpr size_t kSmallestPage = 4096, kLargestPage = 65536, kPageHeader = 512, kStep = 64;
constexpr size_t kClassesPerPage = kPageHeader / kStep + 1;
constexpr size_t kPageSizes = 5;  // 4, 8, 16, 32 and 64 KB
constexpr size_t kClasses = kPageSizes * kClassesPerPage;
constexpr size_t kHeader = 64;

// At the start of every block; the slots follow.
struct Block {
    uint32_t slotSize;
    uint32_t sizeClass;
    uint32_t used;
    uint32_t bump;  // offset of the first slot never handed out
    void* free;     // slots freed, linked through their first bytes
    Block* prev;    // in the class's list of blocks with a slot to give
    Block* next;
    bool listed;
};
static_assert(sizeof(Block) <= kHeader, "block header");

struct SizeClass {
    std::mutex lock;
    Block* room = nullptr;
    // An empty block kept back, so that a database growing and shrinking by a page at a block's
    // edge does not give a block to the kernel and fault it in again each time.
    Block* spare = nullptr;
};

// Blocks kept faulted in ahead of need, so that a database growing fast (a step writing its
// rows) does not wait for the kernel to clear its memory: a short-lived thread refills them
// when half are taken, and blocks whose slots all come free join them first.
constexpr size_t kReady = 8;

struct Heap {
    char* base = nullptr;
    size_t size = 0;
    std::mutex blocksLock;  // taken inside a class's lock, never the other way round
    size_t handedOut = 0;   // blocks taken from the range so far
    std::vector<char*> released;  // blocks given back to the kernel, for reuse
    std::vector<char*> ready;     // blocks faulted in and not handed out
    bool filling = false;         // a thread refills the ready blocks
    std::atomic<size_t> held{0};
    SizeClass classes[kClasses];
};

// Made once and never freed: SQLite may release memory until the process ends.
Heap* g_heap = nullptr;

// The page size n is made of, or 0.
size_t PageOf(size_t n) {
    if (n < kSmallestPage || n > kLargestPage + kPageHeader) return 0;
    size_t page = kSmallestPage;
    while (page * 2 <= n && page < kLargestPage) page *= 2;
    return n - page <= kPageHeader ? page : 0;
}
bool InBand(size_t n) { return PageOf(n) != 0; }
size_t PageIndex(size_t page) {
    size_t k = 0;
    while ((kSmallestPage << k) < page) ++k;
    return k;
}
// Only for a size in the band.
size_t ClassOf(size_t n) {
    const size_t page = PageOf(n);
    return PageIndex(page) * kClassesPerPage + (n - page + kStep - 1) / kStep;
}
size_t SlotSize(size_t sizeClass) {
    return (kSmallestPage << (sizeClass / kClassesPerPage)) + (sizeClass % kClassesPerPage) * kStep;
}

bool Pooled(const void* p) {
    const char* c = static_cast<const char*>(p);
    return g_heap && c >= g_heap->base && c < g_heap->base + g_heap->size;
}

Block* BlockOf(const void* p) { return reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(p) & ~(kBlock - 1)); }

void Unlink(SizeClass& c, Block* b) {
    if (!b->listed) return;
    if (b->prev) b->prev->next = b->next;
    else c.room = b->next;
    if (b->next) b->next->prev = b->prev;
    b->prev = b->next = nullptr;
    b->listed = false;
}

void LinkFirst(SizeClass& c, Block* b) {
    if (b->listed) Unlink(c, b);
    b->prev = nullptr;
    b->next = c.room;
    if (c.room) c.room->prev = b;
    c.room = b;
    b->listed = true;
}

// A block not in use, from those given back or else from the range; null when the range is
// used up. Under blocksLock.
char* UnusedBlock() {
    Heap& h = *g_heap;
    if (!h.released.empty()) {
        char* block = h.released.back();
        h.released.pop_back();
        return block;
    }
    if ((h.handedOut + 1) * kBlock > h.size) return nullptr;
    return h.base + h.handedOut++ * kBlock;
}

// One call instead of a fault per page as the slots are first written; where the kernel cannot
// (before Linux 5.14, or short of memory) the pages come one by one as before.
void FaultIn(char* block) {
    madvise(block, kBlock, MADV_POPULATE_WRITE);
    g_heap->held += kBlock;
}

void GiveBack(char* block) {
    madvise(block, kBlock, MADV_DONTNEED);
    g_heap->held -= kBlock;
}

void Fill() {
    Heap& h = *g_heap;
    std::unique_lock<std::mutex> guard(h.blocksLock);
    while (h.ready.size() < kReady) {
        char* block = UnusedBlock();
        if (!block) break;
        guard.unlock();
        FaultIn(block);
        guard.lock();
        h.ready.push_back(block);
    }
    h.filling = false;
}

// A block faulted in; null when the range is used up.
char* TakeBlock() {
    Heap& h = *g_heap;
    char* block = nullptr;
    bool faultedIn = false;
    {
        std::lock_guard<std::mutex> guard(h.blocksLock);
        if (!h.ready.empty()) {
            block = h.ready.back();
            h.ready.pop_back();
            faultedIn = true;
        } else {
            block = UnusedBlock();
        }
        if (h.ready.size() < kReady / 2 && !h.filling) {
            // Without the thread the blocks are faulted in here, as they are taken.
            try {
                std::thread(Fill).detach();
                h.filling = true;
            } catch (const std::system_error&) {
            }
        }
    }
    if (!block) return nullptr;
    if (!faultedIn) FaultIn(block);
    return block;
}

// A block whose slots are all free: kept ready while fewer than kReady are, else given back.
void ReleaseBlock(Block* b) {
    Heap& h = *g_heap;
    char* block = reinterpret_cast<char*>(b);
    {
        std::lock_guard<std::mutex> guard(h.blocksLock);
        if (h.ready.size() < kReady) {
            h.ready.push_back(block);
            return;
        }
    }
    GiveBack(block);
    std::lock_guard<std::mutex> guard(h.blocksLock);
    h.released.push_back(block);  // capacity reserved for every block of the range
}

// A process forked while another thread holds one of the heap's locks would find it held for
// ever; the locks are taken around a fork, and the child starts its own refilling thread.
void BeforeFork() {
    for (SizeClass& c : g_heap->classes) c.lock.lock();
    g_heap->blocksLock.lock();
}
void AfterForkInParent() {
    g_heap->blocksLock.unlock();
    for (SizeClass& c : g_heap->classes) c.lock.unlock();
}
void AfterForkInChild() {
    g_heap->filling = false;
    AfterForkInParent();
}

void* TakeSlot(size_t sizeClass) {
    SizeClass& c = g_heap->classes[sizeClass];
    const uint32_t slot = static_cast<uint32_t>(SlotSize(sizeClass));
    std::lock_guard<std::mutex> guard(c.lock);
    Block* b = c.room;
    if (!b) {
        if (c.spare) {
            b = c.spare;
            c.spare = nullptr;
        } else {
            char* block = TakeBlock();
            if (!block) return nullptr;
            b = reinterpret_cast<Block*>(block);
        }
        *b = Block{slot, static_cast<uint32_t>(sizeClass), 0, static_cast<uint32_t>(kHeader), nullptr, nullptr, nullptr, false};
        LinkFirst(c, b);
    }
    void* p;
    if (b->free) {
        p = b->free;
        b->free = *static_cast<void**>(p);
    } else {
        p = reinterpret_cast<char*>(b) + b->bump;
        b->bump += slot;
    }
    ++b->used;
    if (!b->free && b->bump + slot > kBlock) Unlink(c, b);
    return p;
}

void GiveSlot(void* p) {
    Block* b = BlockOf(p);
    SizeClass& c = g_heap->classes[b->sizeClass];
    Block* release = nullptr;
    {
        std::lock_guard<std::mutex> guard(c.lock);
        *static_cast<void**>(p) = b->free;
        b->free = p;
        if (--b->used > 0) {
            if (!b->listed) LinkFirst(c, b);
            return;
        }
        Unlink(c, b);
        if (!c.spare) {
            b->free = nullptr;
            b->bump = static_cast<uint32_t>(kHeader);
            c.spare = b;
            return;
        }
        release = b;
    }
    ReleaseBlock(release);
}

void* Malloc(int n) {
    if (n <= 0) return nullptr;
    const size_t size = static_cast<size_t>(n);
    if (InBand(size))
        if (void* p = TakeSlot(ClassOf(size))) return p;
    return std::malloc(size);
}

void Free(void* p) {
    if (!p) return;
    if (Pooled(p)) GiveSlot(p);
    else std::free(p);
}

int Size(void* p) {
    if (!p) return 0;
    if (Pooled(p)) return static_cast<int>(BlockOf(p)->slotSize);
    return static_cast<int>(malloc_usable_size(p));
}

void* Realloc(void* p, int n) {
    if (!p) return Malloc(n);
    if (n <= 0) return nullptr;
    const size_t size = static_cast<size_t>(n);
    const bool pooled = Pooled(p);
    if (!pooled && !InBand(size)) return std::realloc(p, size);
    if (pooled && InBand(size) && ClassOf(size) == BlockOf(p)->sizeClass) return p;
    void* q = Malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(static_cast<size_t>(Size(p)), size));
    Free(p);
    return q;
}

int Roundup(int n) {
    if (n > 0 && InBand(static_cast<size_t>(n))) return static_cast<int>(SlotSize(ClassOf(static_cast<size_t>(n))));
    return (n + 7) & ~7;
}

int Init(void*) { return SQLITE_OK; }
void Shutdown(void*) {}

}  // namespace

namespace SqlitePageHeap {

bool Install() {
    if (g_heap) return true;
    void* range = mmap(nullptr, kReserve + kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return false;
    auto* heap = new (std::nothrow) Heap();
    if (!heap) {
        munmap(range, kReserve + kBlock);
        return false;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(range);
    heap->base = reinterpret_cast<char*>((start + kBlock - 1) & ~(kBlock - 1));
    heap->size = kReserve;
    // Neither list grows past these, so releasing a block never allocates.
    try {
        heap->released.reserve(kReserve / kBlock);
        heap->ready.reserve(kReady);
    } catch (const std::bad_alloc&) {
        munmap(range, kReserve + kBlock);
        delete heap;
        return false;
    }
    // Huge pages where the kernel gives them on request: one fault per block.
    madvise(heap->base, heap->size, MADV_HUGEPAGE);
    g_heap = heap;
    sqlite3_mem_methods methods{Malloc, Free, Realloc, Size, Roundup, Init, Shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        g_heap = nullptr;
        munmap(range, kReserve + kBlock);
        delete heap;
        return false;
    }
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    return true;
}

bool Installed() { return g_heap != nullptr; }

size_t BlockBytes() { return g_heap ? g_heap->held.load() : 0; }

}  // namespace SqlitePageHeap
